#!/usr/bin/env bash
# Installs the gateway under a temporary prefix, checks its systemd unit
# with systemd-analyze verify, and runs the installed gateway with the
# installed environment file's options as the unit would.
# Usage: gateway_unit_test.sh <build folder>; exit 77 (a skip) without systemd-analyze.
set -euo pipefail
build=$1
tmp=$(mktemp -d /tmp/gu-unit.XXXXXX)
pid=
cleanup() {
  [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
  echo "gateway unit test: $1" >&2
  [ -z "${2:-}" ] || tail -n 30 "$2" >&2
  exit 1
}

prefix="$tmp/prefix"
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 ||
  fail "cmake --install failed" "$tmp/install.log"
unit="$prefix/lib/systemd/system/gpib-gateway.service"
env_file="$prefix/etc/default/gpib-gateway"
[ -x "$prefix/bin/gpib-gateway" ] || fail "no gpib-gateway installed in $prefix/bin"
[ -f "$unit" ] || fail "no unit installed at $unit"
[ -f "$env_file" ] || fail "no environment file installed at $env_file"
grep -qx "ExecStart=$prefix/bin/gpib-gateway \$GPIB_GATEWAY_OPTIONS" "$unit" || fail "ExecStart does not name the installed binary" "$unit"
grep -qx "EnvironmentFile=$env_file" "$unit" || fail "EnvironmentFile does not name the installed file" "$unit"
for want in AmbientCapabilities=CAP_NET_BIND_SERVICE DynamicUser=yes; do
  grep -qx "$want" "$unit" || fail "the unit lacks $want" "$unit"
done

if ! command -v systemd-analyze >/dev/null; then
  echo "skipped: systemd-analyze is not installed (Debian: systemd)"
  exit 77
fi
if ! systemd-analyze verify "$unit" >"$tmp/verify.log" 2>&1; then
  # Where systemd cannot run at all, its verdict is about the machine, not the unit.
  if grep -qiE "Failed to (initialize manager|setup working directory|allocate manager)|No such file or directory.*(/run|/sys)" "$tmp/verify.log"; then
    echo "skipped: systemd-analyze cannot run here:"
    cat "$tmp/verify.log"
    exit 77
  fi
  fail "systemd-analyze verify refused the unit" "$tmp/verify.log"
fi
[ ! -s "$tmp/verify.log" ] || fail "systemd-analyze verify warned" "$tmp/verify.log"
echo "systemd-analyze verify: the unit is clean"

# The environment file's options, word-split as systemd splits \$VAR, start
# the installed gateway (its portmapper on a free port: this is no service).
opts=$(sed -n 's/^GPIB_GATEWAY_OPTIONS=//p' "$env_file")
[ -n "$opts" ] || fail "the environment file sets no GPIB_GATEWAY_OPTIONS" "$env_file"
# shellcheck disable=SC2086
"$prefix/bin/gpib-gateway" $opts --portmap-port any >"$tmp/out" 2>"$tmp/err" &
pid=$!
for _ in $(seq 100); do
  grep -q "gpib-gateway ready" "$tmp/out" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
grep -q "gpib-gateway ready" "$tmp/out" || fail "the installed gateway with \"$opts\" did not start" "$tmp/err"
kill -TERM "$pid"
rc=0
wait "$pid" || rc=$?
pid=
[ "$rc" -eq 0 ] || fail "the installed gateway exited $rc on SIGTERM" "$tmp/err"
echo "installed gpib-gateway $opts: $(cat "$tmp/out")"
