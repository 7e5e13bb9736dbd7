#!/usr/bin/env bash
# Instructions per operation of the library and of the minimal client, counted
# by callgrind inside the benchmark's counting mode, and their ratio.
# usage: bench/count_instr.sh [build-dir]   (default: build-release, built here)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$top/build-release}
command -v valgrind >/dev/null || { echo "count_instr: valgrind is not installed" >&2; exit 1; }
if [ $# -eq 0 ]; then
  cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGU_TESTS=OFF >/dev/null
  cmake --build "$dir" --target bench_ctl >/dev/null
fi
bench=$dir/bench/bench_ctl

# Instructions collected in n operations of a case on one side.
count() {
  local out
  out=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null --toggle-collect='count_*_ops*' \
    "$bench" --count="$1:$2:$3" 2>&1) || { echo "count_instr: $1 $2 failed:" >&2; echo "$out" >&2; exit 1; }
  sed -n 's/.*Collected : \([0-9]*\).*/\1/p' <<<"$out"
}

# case, operations counted, chunks (requests or replies carrying data) per operation
cases="ren:20000:0 send_11:5000:0 send_512:5000:1 send_64k:200:128 send_16m:2:32768
cwr_512:5000:1 cwr_64k:200:128 cwr_16m:2:32768 crd_512:5000:1 crd_64k:200:128 crd_16m:2:32768"

printf '%-9s %13s %13s %7s %16s %16s\n' case "library/op" "client/op" ratio "library/chunk" "client/chunk"
for c in $cases; do
  IFS=: read -r name n k <<<"$c"
  lib=$(count lib "$name" "$n")
  cli=$(count client "$name" "$n")
  awk -v name="$name" -v n="$n" -v k="$k" -v lib="$lib" -v cli="$cli" 'BEGIN {
    l = lib / n; c = cli / n
    if (k > 0) printf "%-9s %13.1f %13.1f %6.2fx %16.1f %16.1f\n", name, l, c, l / c, l / k, c / k
    else printf "%-9s %13.1f %13.1f %6.2fx %16s %16s\n", name, l, c, l / c, "-", "-" }'
done
echo "(per chunk: an operation's instructions over its 512-byte chunks, the cost of the last reply included;"
echo " target: ren, send_11, cwr per chunk and crd per reply at most 1.50x the client's)"
