#!/usr/bin/env bash
# Configures a parent project that takes this one in with add_subdirectory,
# builds its program against gpibctl::gu and runs it on k:lab; the parent's
# build has none of this project's tests, benchmarks or fuzzers.
# Usage: subproject_test.sh <project sources> <C++ compiler> <its flags>
set -euo pipefail
src=$1
cxx=$2
flags=$3
here=$(cd "$(dirname "$0")" && pwd)

tmp=$(mktemp -d /tmp/gu-subproject.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "subproject test: $1" >&2
  [ -z "${2:-}" ] || tail -n 30 "$2" >&2
  exit 1
}

# The parent lives in a folder of its own, as a user's project would.
cp -r "$here/parent" "$tmp/parent"
cmake -S "$tmp/parent" -B "$tmp/build" -G Ninja -DGPIBCTL_SOURCE="$src" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" >"$tmp/cmake.log" 2>&1 ||
  fail "configure failed" "$tmp/cmake.log"
targets=$(cmake --build "$tmp/build" --target help)
for t in test_ctl test_shell bench_ctl fuzz_ctl gpibctl; do
  if grep -qE "^$t: " <<<"$targets"; then fail "the parent's build has the target $t"; fi
done
grep -qE "^gpib-shell: " <<<"$targets" || fail "the parent's build lacks the programs (gpib-shell)"
timeout 600 cmake --build "$tmp/build" --target idn -j4 >>"$tmp/cmake.log" 2>&1 || fail "build failed" "$tmp/cmake.log"
out=$(timeout 60 "$tmp/build/idn" 2>"$tmp/run.err") || fail "the program failed" "$tmp/run.err"
want="GUSIM,MESSAGE INSTRUMENT,0,1.0"
[ "$out" = "$want" ] || fail "the program printed \"$out\", expected \"$want\""
echo "add_subdirectory: idn on k:lab: $out"
