#!/usr/bin/env bash
# Cross-builds for 64-bit Windows with mingw-w64 and runs every test and the
# console program under Wine, in a fresh temporary Wine prefix.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir="${GU_BUILD_DIR:-$top/build-win64}"
bash "$top/scripts/deps.sh" g++ cmake ninja-build googletest g++-mingw-w64-x86-64-posix wine wine64
# The gateway's Wine run: Asio for both builds, the host's tests and pyvisa-py.
bash "$top/scripts/deps.sh" libasio-dev libgtest-dev libgmock-dev python3-pytest python3-pyvisa python3-pyvisa-py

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

# gpib-gateway.exe under Wine, reached from Linux over loopback (Wine uses
# the host's network): the project's own client, in the gateway's
# end-to-end tests built for the host, and pyvisa-py.
gw_exe="$dir/gateway/gpib-gateway.exe"
if [ ! -f "$gw_exe" ]; then
  echo "gpib-gateway.exe: not built (no standalone Asio), its Wine run is left out"
  exit 0
fi
# The tests start "the gateway" and stop it by its pid with SIGTERM; this
# stand-in turns that into Ctrl-C, which the program takes as a clean stop.
wrap="$dir/gpib-gateway-wine"
cat >"$wrap" <<WRAP
#!/usr/bin/env bash
"$wine64" "$gw_exe" "\$@" &
pid=\$!
trap 'kill -INT \$pid' TERM INT
while :; do
  wait \$pid
  rc=\$?
  kill -0 \$pid 2>/dev/null || exit \$rc
done
WRAP
chmod +x "$wrap"
export GPIB_GATEWAY="$wrap" GPIB_GATEWAY_START_LIMIT=60

echo "gpib-gateway.exe under Wine: pyvisa-py"
rc=0
timeout 600 /usr/bin/python3 "$top/tests/gateway_clients/run_pytest.py" test_pyvisa.py || rc=$?
if [ "$rc" -eq 77 ]; then
  echo "pyvisa-py against gpib-gateway.exe: skipped (see above)"
elif [ "$rc" -ne 0 ]; then
  echo "pyvisa-py against gpib-gateway.exe failed (exit $rc)" >&2
  exit 1
fi

host="${GU_HOST_BUILD_DIR:-$top/build-win64-host}"
cmake -S "$top" -B "$host" -G Ninja -DGU_BENCH=OFF -DGU_WERROR=ON >/dev/null
cmake --build "$host" --target test_gateway
echo "gpib-gateway.exe under Wine: the project's own client (the end-to-end tests)"
timeout 600 "$host/tests/test_gateway" --gtest_filter='Gateway.*' --gtest_brief=1 >"$dir/gateway-e2e.out" 2>&1 || {
  echo "the end-to-end tests against gpib-gateway.exe failed; they end:" >&2
  tail -n 40 "$dir/gateway-e2e.out" >&2
  exit 1
}
ran=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\.$/\1/p' "$dir/gateway-e2e.out")
if [ "${ran:-0}" -eq 0 ]; then
  echo "no end-to-end test ran against gpib-gateway.exe:" >&2
  tail -n 20 "$dir/gateway-e2e.out" >&2
  exit 1
fi
echo "$ran end-to-end tests passed"
