#!/usr/bin/env bash
# Builds the console program and runs it on the simulated bench (k:sim).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/deps.sh"
cmake -S "$top" -B "$top/build" -G Ninja -DGU_TESTS=OFF -DGU_BENCH=OFF >/dev/null
cmake --build "$top/build" --target gpibtest
exec "$top/build/console/gpibtest" "${1:-k:sim}"
