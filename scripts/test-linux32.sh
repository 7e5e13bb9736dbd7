#!/usr/bin/env bash
# Builds everything as 32-bit Linux programs (-m32) and runs every test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir="${GU_BUILD_DIR:-$top/build-linux32}"
bash "$top/scripts/deps.sh" g++ g++-multilib cmake ninja-build googletest file pkgconf make
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/linux-i686.cmake" \
  -DGU_BENCH=OFF -DGU_WERROR=ON >/dev/null
cmake --build "$dir"
file "$dir/console/gpibtest" 2>/dev/null | grep -q 'ELF 32-bit' || {
  echo "linux32: gpibtest is not a 32-bit program" >&2
  exit 1
}
ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$(nproc)"
