#!/usr/bin/env bash
# Cross-builds for 64-bit Windows with mingw-w64 and runs every test and the
# console program under Wine, in a fresh temporary Wine prefix.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir="${GU_BUILD_DIR:-$top/build-win64}"
bash "$top/scripts/deps.sh" g++ cmake ninja-build googletest g++-mingw-w64-x86-64-posix wine wine64

wine64=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=/usr/lib/wine/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)
export WINEPREFIX
WINEPREFIX=$(mktemp -d /tmp/gu-wine.XXXXXX)
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY
# Ends this prefix's server (and only it) and removes the prefix.
cleanup() {
  "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

# Prepare the prefix once, before the build's test discovery runs programs
# in parallel, and keep its server up so each program starts quickly.
"$wine64" wineboot --init >/dev/null 2>&1
"$wineserver" -p >/dev/null 2>&1 || true

cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mingw-x86_64.cmake" \
  -DGU_BENCH=OFF -DGU_WERROR=ON >/dev/null
cmake --build "$dir"
ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$(nproc)"

# The console program as a user runs it: the full script on the simulated
# bench, and a device the system does not have.
exe="$dir/console/gpibtest.exe"
echo "gpibtest.exe k:sim under Wine"
"$wine64" "$exe" k:sim >"$dir/gpibtest-sim.out" 2>"$dir/gpibtest-sim.err" || {
  rc=$?
  echo "gpibtest.exe k:sim exited $rc; its standard error ends:" >&2
  tail -n 20 "$dir/gpibtest-sim.err" >&2
  exit 1
}
tail -n 1 "$dir/gpibtest-sim.out"
rc=0
"$wine64" "$exe" 'k:C:\no-such-folder' >/dev/null 2>"$dir/gpibtest-missing.err" || rc=$?
if [ "$rc" -ne 2 ] || ! grep -q "can't open" "$dir/gpibtest-missing.err"; then
  echo "gpibtest.exe on a missing device: exit $rc, expected 2 and \"can't open\"" >&2
  cat "$dir/gpibtest-missing.err" >&2
  exit 1
fi
echo "gpibtest.exe on a missing device: $(tr -d '\r' <"$dir/gpibtest-missing.err")"
