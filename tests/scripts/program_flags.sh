#!/usr/bin/env bash
# The usual flags of every program: --help (exit 0, standard output, nothing
# on standard error), --version (its name and the project's version), and a
# usage error (exit 2, the usage on standard error); gpibtest keeps its own
# command line, where every argument is an interface.
# Usage: program_flags.sh <version> <gpibtest> [<program>...]
set -uo pipefail
version=$1
gpibtest=$2
shift 2
tmp=$(mktemp -d /tmp/gu-flags.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
bad=0
fail() {
  echo "FAIL: $1" >&2
  bad=1
}
run() {  # program, arguments...: sets rc, out and err
  timeout 10 "$@" >"$tmp/out" 2>"$tmp/err"
  rc=$?
  out=$(cat "$tmp/out")
  err=$(cat "$tmp/err")
}

for prog in "$@"; do
  name=$(basename "$prog")
  for flag in --help -h; do
    run "$prog" "$flag"
    [ "$rc" -eq 0 ] || fail "$name $flag: exit $rc"
    [[ "$out" == usage:\ * ]] || fail "$name $flag: standard output does not start with the usage: \"${out%%$'\n'*}\""
    grep -q -- "--version" <<<"$out" || fail "$name $flag: the help does not name --version"
    [ -z "$err" ] || fail "$name $flag: wrote to standard error: $err"
  done
  run "$prog" --version
  [ "$rc" -eq 0 ] || fail "$name --version: exit $rc"
  [ "$out" = "$name $version" ] || fail "$name --version printed \"$out\", expected \"$name $version\""
  [ -z "$err" ] || fail "$name --version: wrote to standard error: $err"
  run "$prog" --no-such-option
  [ "$rc" -eq 2 ] || fail "$name --no-such-option: exit $rc, expected 2"
  [ -z "$out" ] || fail "$name --no-such-option: wrote to standard output: $out"
  grep -q "usage: " <<<"$err" || fail "$name --no-such-option: no usage on standard error: $err"
  echo "$name: --help, -h, --version, a usage error: as expected"
done

# gpibtest: the usage line exactly as it is, and --help is an interface string.
run "$gpibtest"
[ "$rc" -eq 2 ] && [ "$err" = "usage: $gpibtest <interface>" ] && [ -z "$out" ] ||
  fail "gpibtest without an argument: exit $rc, \"$err\""
run "$gpibtest" --help
[ "$rc" -eq 2 ] && [[ "$err" == "$gpibtest: can't open --help stat=bad (gu_c) 814" ]] && [ -z "$out" ] ||
  fail "gpibtest --help: exit $rc, \"$err\""
echo "gpibtest: its usage line, and --help taken as an interface string"
exit $bad
