#!/usr/bin/env bash
# The library's exported names are exactly the interface's list, all defined:
# libgpib.so.0 (nm -D), or gpib-32.dll (its export table, which also has the
# A and W forms that Windows programs import).
# Usage: exports_test.sh <library> <names.txt> [objdump for a DLL]
set -euo pipefail
lib=$1 names=$2 objdump=${3:-}
want=$(grep -v '^#' "$names" | sed '/^$/d' | sort)
n=$(printf '%s\n' "$want" | wc -l)
if [ "$n" -ne 86 ]; then
  echo "the list has $n names, the interface 86" >&2
  exit 1
fi
if [ -n "$objdump" ]; then
  want=$(printf '%s\n' "$want" ibfindA ibfindW ibbnaA ibbnaW ibrdfA ibrdfW ibwrtfA ibwrtfW | sort)
  have=$("$objdump" -p "$lib" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    awk '/^[[:space:]]*\[[[:space:]]*[0-9]+\]/ && NF >= 3 {print $NF}' | sort -u)
else
  command -v nm >/dev/null || { echo "SKIPPED: no nm"; exit 77; }
  have=$(nm -D --defined-only "$lib" | awk 'NF == 3 {print $3}' | sed 's/@.*//' | sort -u)
fi
if [ "$want" != "$have" ]; then
  echo "exported names differ from the list (< missing, > extra):" >&2
  diff <(printf '%s\n' "$want") <(printf '%s\n' "$have") >&2 || true
  exit 1
fi
if [ -z "$objdump" ]; then
  # The data are data, the calls are code.
  for v in ibsta iberr ibcnt ibcntl; do
    nm -D --defined-only "$lib" | grep -Eq " [BDbd] $v\$" || { echo "$v is not a variable" >&2; exit 1; }
  done
  soname=$(objdump -p "$lib" | awk '$1 == "SONAME" {print $2}')
  [ "$soname" = libgpib.so.0 ] || { echo "soname is '$soname', not libgpib.so.0" >&2; exit 1; }
  echo "$n names exported, soname $soname"
else
  echo "$(printf '%s\n' "$have" | wc -l) names exported by $(basename "$lib")"
fi
