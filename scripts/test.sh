#!/usr/bin/env bash
# Builds everything and runs every test. GU_SANITIZE=1 builds with ASan and UBSan.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/deps.sh"
dir="$top/build"
# Whatever an earlier command left in the cache (scripts/run.sh turns the
# tests off), this always builds the whole suite.
flags=(-DGU_TESTS=ON -DGU_BENCH=ON -DGU_SANITIZE=OFF -DGU_WERROR=ON)
if [ "${GU_SANITIZE:-0}" = 1 ]; then
  dir="$top/build-asan"
  flags=(-DGU_TESTS=ON -DGU_BENCH=OFF -DGU_SANITIZE=ON -DGU_WERROR=ON -DCMAKE_BUILD_TYPE=Debug)
fi
bash "$top/scripts/fresh-cache.sh" "$dir"
cmake -S "$top" -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir"
# An empty suite is a failure, never a pass.
ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$(nproc)"
