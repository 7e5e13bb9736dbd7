#!/usr/bin/env bash
# Builds the console program and runs it on the simulated bench (k:sim).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# Only what the console program needs; scripts/test.sh installs the rest.
bash "$top/scripts/deps.sh" g++ cmake ninja-build
dir="$top/build"
bash "$top/scripts/fresh-cache.sh" "$dir"
# A new build/ gets no tests (they need packages this script does not
# install); one that scripts/test.sh configured keeps its settings.
flags=(-DGU_WERROR=ON)
[ -f "$dir/CMakeCache.txt" ] || flags+=(-DGU_TESTS=OFF -DGU_BENCH=OFF)
cmake -S "$top" -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" --target gpibtest
exec "$dir/console/gpibtest" "${1:-k:sim}"
