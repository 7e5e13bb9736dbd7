#!/usr/bin/env bash
# The README's two commands in a fresh copy of the tree, run.sh first and
# then again after test.sh: every test.sh must run the whole suite.
# Usage: readme_commands.sh <source tree> <its build folder>
set -euo pipefail
src=$1
build=$2
# The copy's own suite holds this test too; there it has nothing to prove.
if [ "${GU_README_COPY:-0}" = 1 ]; then
  echo "skipped: already inside a copy made by this test"
  exit 77
fi
want=$(ctest --test-dir "$build" -N | sed -n 's/^Total Tests: //p')
[ -n "$want" ] && [ "$want" -gt 0 ] || { echo "no tests listed in $build" >&2; exit 1; }

tmp=$(mktemp -d /tmp/gu-readme.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
  # Tracked and new files as they are now, without build folders.
  (cd "$src" && git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf -) | tar -C "$tmp" -xf -
else
  (cd "$src" && tar --exclude='./build*' -cf - .) | tar -C "$tmp" -xf -
fi
export GU_README_COPY=1 CMAKE_BUILD_PARALLEL_LEVEL=4

run() {
  local log="$tmp/run-$1.log"
  if ! bash "$tmp/scripts/run.sh" >"$log" 2>"$log.err"; then
    echo "run.sh ($1) failed:" >&2
    tail -n 20 "$log.err" >&2
    exit 1
  fi
  grep -qx '10 done ' "$log" || { echo "run.sh ($1) did not finish the run" >&2; exit 1; }
  # The readings and where the trace went, not the build or the trace.
  local lines
  lines=$(cat "$log" "$log.err" | wc -l)
  if [ "$lines" -gt 80 ]; then
    echo "run.sh ($1) printed $lines lines, more than 80; it began:" >&2
    head -n 10 "$log" "$log.err" >&2
    exit 1
  fi
  local trace
  trace=$(sed -n "s/^the controller's trace ([0-9]* lines): //p" "$log")
  [ -n "$trace" ] && [ -s "$trace" ] || { echo "run.sh ($1) named no trace file, or an empty one" >&2; exit 1; }
  echo "run.sh ($1): $lines lines, $(grep -x '10 done ' "$log"), the trace in ${trace#"$tmp"/}"
}
suite() {
  local log="$tmp/test-$1.log"
  if ! bash "$tmp/scripts/test.sh" >"$log" 2>&1; then
    echo "test.sh ($1) failed:" >&2
    tail -n 30 "$log" >&2
    exit 1
  fi
  local got
  got=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\)$/\1/p' "$log")
  if [ "$got" != "$want" ]; then
    echo "test.sh ($1) ran ${got:-no} tests, the suite has $want; it ends:" >&2
    tail -n 10 "$log" >&2
    exit 1
  fi
  echo "test.sh ($1): $got of $want tests"
}

run first
suite "after run.sh"
run "after test.sh"
suite "after run.sh again"
