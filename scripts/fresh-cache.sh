#!/usr/bin/env bash
# Drops a build folder's CMake cache when it cannot be reused: written by
# another generator than Ninja, or for another source tree (a moved clone).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cache="$1/CMakeCache.txt"
[ -f "$cache" ] || exit 0
gen=$(sed -n 's/^CMAKE_GENERATOR:INTERNAL=//p' "$cache")
home=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$cache")
if [ "$gen" != Ninja ] || [ "$home" != "$top" ]; then
  echo "build: $1 was configured ${home:+for $home }with ${gen:-no generator}; configuring it afresh" >&2
  rm -rf "$cache" "$1/CMakeFiles"
fi
