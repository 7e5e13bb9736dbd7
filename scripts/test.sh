#!/usr/bin/env bash
# Builds everything and runs every test. GU_SANITIZE=1 builds with ASan and UBSan.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/deps.sh"
dir="$top/build"
flags=()
if [ "${GU_SANITIZE:-0}" = 1 ]; then
  dir="$top/build-asan"
  flags=(-DGU_SANITIZE=ON -DGU_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug)
fi
cmake -S "$top" -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir"
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)"
