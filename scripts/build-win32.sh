#!/usr/bin/env bash
# Cross-builds the library, the console program and the tests for 32-bit
# Windows with mingw-w64. Nothing runs: these machines have no 32-bit Wine.
# The build itself proves the 48-byte request block (static asserts).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir="${GU_BUILD_DIR:-$top/build-win32}"
bash "$top/scripts/deps.sh" cmake ninja-build googletest g++-mingw-w64-i686-posix binutils-mingw-w64-i686
cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-i686.cmake" \
  -DGU_BENCH=OFF -DGU_WERROR=ON >/dev/null
cmake --build "$dir"
n=0
for exe in "$dir"/console/gpibtest.exe "$dir"/shell/gpib-shell.exe "$dir"/tests/test_*.exe; do
  i686-w64-mingw32-objdump -f "$exe" | grep -q 'file format pei-i386' || {
    echo "win32: $exe is not a 32-bit Windows program" >&2
    exit 1
  }
  n=$((n + 1))
done
echo "win32: built $n 32-bit Windows programs (gpibtest.exe, gpib-shell.exe and the test programs)"
# gpib-32.dll exports the interface's names undecorated, as Windows GPIB
# programs import them, while its calls keep the stdcall convention.
bash "$top/tests/libgpib/exports_test.sh" "$dir/libgpib/gpib-32.dll" "$top/libgpib/names.txt" i686-w64-mingw32-objdump
