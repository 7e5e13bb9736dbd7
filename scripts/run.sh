#!/usr/bin/env bash
# Builds the console program and runs it on the simulated bench (k:sim):
# the readings on the terminal, the controller's trace in a file.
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
mkdir -p "$dir"
# The build speaks only when it fails, and then shows why.
log="$dir/run-build.log"
if ! { cmake -S "$top" -B "$dir" -G Ninja "${flags[@]}" && cmake --build "$dir" --target gpibtest; } >"$log" 2>&1; then
  echo "run.sh: the build failed; the end of $log:" >&2
  tail -n 40 "$log" >&2
  exit 1
fi
trace="$dir/gpibtest-trace.txt"
rc=0
"$dir/console/gpibtest" "${1:-k:sim}" 2>"$trace" || rc=$?
n=$(wc -l <"$trace")
echo "the controller's trace ($n line$([ "$n" -eq 1 ] || echo s)): $trace"
# A failed run's report is the trace's last line.
[ "$rc" -eq 0 ] || tail -n 1 "$trace" >&2
exit "$rc"
