#!/usr/bin/env bash
# The README's sample run of the console program against a real run on the
# simulated bench: the sample's standard output (the lines before and after
# its "...") and its trace block (the first lines of standard error) must be
# the program's own. The bench runs on a virtual clock with seeded readings,
# so every byte of both is the same in each run.
# Usage: readme_sample.sh <README.md> <gpibtest>
set -euo pipefail
readme=$1
gpibtest=$2
tmp=$(mktemp -d /tmp/gu-sample.XXXXXX)
trap 'rm -rf "$tmp"' EXIT

# The lines of a fenced block: after the line that holds $1 (a fixed text)
# when $2 is "in" (that line is in the block), else the whole next block.
block() {
  awk -v start="$1" -v where="$2" '
    !found && index($0, start) { found = 1; inblock = (where == "in"); next }
    found && !inblock && /^```/ { inblock = 1; next }
    inblock && /^```/ { exit }
    inblock { print }' "$readme"
}
block '$ build/console/gpibtest k:sim 2>trace.txt' in >"$tmp/sample"
block 'and the trace on standard error' next >"$tmp/trace-sample"
[ -s "$tmp/sample" ] || { echo "README: no sample block after the gpibtest k:sim command" >&2; exit 1; }
[ -s "$tmp/trace-sample" ] || { echo "README: no trace block" >&2; exit 1; }
grep -qx '\.\.\.' "$tmp/sample" || { echo "README: the sample has no ... line between its start and its end" >&2; exit 1; }

timeout 60 "$gpibtest" k:sim >"$tmp/out" 2>"$tmp/err" || { echo "gpibtest k:sim failed:" >&2; tail -n 3 "$tmp/err" >&2; exit 1; }
sed '/^\.\.\.$/,$d' "$tmp/sample" >"$tmp/head"
sed '1,/^\.\.\.$/d' "$tmp/sample" >"$tmp/tail"
bad=0
# Blanks and carriage returns at the ends of lines are not compared: the
# readings end in CR LF, and the last line is "10 done " with a blank, which
# a Markdown file does not keep.
compare() {  # what, the README's lines, the program's lines
  if ! diff -u --label "README: $1" --label "gpibtest k:sim: $1" <(sed 's/[ \r]*$//' "$2") <(sed 's/[ \r]*$//' "$3"); then
    bad=1
  fi
}
compare "output, start" "$tmp/head" <(head -n "$(wc -l <"$tmp/head")" "$tmp/out")
compare "output, end" "$tmp/tail" <(tail -n "$(wc -l <"$tmp/tail")" "$tmp/out")
compare "trace, start" "$tmp/trace-sample" <(head -n "$(wc -l <"$tmp/trace-sample")" "$tmp/err")
[ "$bad" -eq 0 ] || { echo "the README's sample differs from a run: take it from the run above" >&2; exit 1; }
echo "README sample: $(wc -l <"$tmp/head") lines at the start, $(wc -l <"$tmp/tail") at the end and $(wc -l <"$tmp/trace-sample") trace lines match a run"
