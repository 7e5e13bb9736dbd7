#!/usr/bin/env bash
# Times N runs of `gpibtest k:sim` side by side with N runs of a one-line
# program built the same way (each run's outputs to files) and prints the
# median wall times and their ratio.
# usage: bench/pair_run.sh [N] [build-dir]   (default: 200, build-release, built here)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
n=${1:-200}
dir=${2:-$top/build-release}
if [ $# -lt 2 ]; then
  cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGU_TESTS=OFF >/dev/null
  cmake --build "$dir" --target gpibtest one_line >/dev/null
fi
prog=$dir/console/gpibtest
floor=$dir/bench/one_line
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Microseconds of one run, outputs to files; a failed run stops the script.
run_us() {
  local t0=$EPOCHREALTIME
  "$@" >"$tmp/out" 2>"$tmp/err" || { echo "pair_run: $* failed" >&2; cat "$tmp/err" >&2; exit 1; }
  local t1=$EPOCHREALTIME
  echo $(( (${t1/./} - ${t0/./}) ))
}

# Alternate the two, so drift in the machine's load reaches both alike.
for ((i = 0; i < n; i++)); do
  run_us "$prog" k:sim >>"$tmp/prog.us"
  run_us "$floor" >>"$tmp/floor.us"
done
median() { sort -n "$1" | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
mp=$(median "$tmp/prog.us")
mf=$(median "$tmp/floor.us")
awk -v n="$n" -v p="$mp" -v f="$mf" 'BEGIN {
  printf "gpibtest k:sim: median %.0f us over %d runs\none-line program: median %.0f us over %d runs\n", p, n, f, n
  printf "ratio %.2fx (target <= 1.50x)\n", p / f }'
