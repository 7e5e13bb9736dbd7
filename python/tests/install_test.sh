#!/usr/bin/env bash
# Installs the build under temporary prefixes and uses the installed Python
# packages with Debian's interpreter: under /usr (through DESTDIR) they land
# in lib/python3/dist-packages, under any other prefix in
# lib/python3.X/dist-packages, the folder Debian's Python reads for
# /usr/local.
# Usage: install_test.sh <build folder> <python>
set -euo pipefail
build=$1
py=$2

tmp=$(mktemp -d /tmp/gu-pyinstall.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "python install test: $1" >&2
  [ -z "${2:-}" ] || tail -n 30 "$2" >&2
  exit 1
}
ver=$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')

# Debian's own folders: the one for /usr/local is on the interpreter's path.
"$py" -c "import sys; sys.exit(0 if '/usr/local/lib/python$ver/dist-packages' in sys.path else 1)" ||
  fail "/usr/local/lib/python$ver/dist-packages is not on $py's path"

use() {  # <folder>: the installed packages answer on the lab bench, from that folder alone
  local dir=$1 out
  [ -f "$dir/pyvisa_gu/__init__.py" ] || fail "no pyvisa_gu in $dir"
  ls "$dir"/gpibctl*.so >/dev/null 2>&1 || fail "no gpibctl module in $dir"
  out=$(cd "$tmp" && PYTHONPATH="$dir" timeout 60 "$py" -B -c "
import gpibctl, pyvisa, pyvisa_gu
assert gpibctl.__file__.startswith('$dir'), gpibctl.__file__
assert pyvisa_gu.__file__.startswith('$dir'), pyvisa_gu.__file__
rm = pyvisa.ResourceManager('k:lab@gu')
print(rm.open_resource('GPIB0::12::INSTR', read_termination='\n').query('*IDN?'))
rm.close()
" 2>"$tmp/run.err") || fail "the installed packages in $dir failed" "$tmp/run.err"
  [ "$out" = "GUSIM,MESSAGE INSTRUMENT,0,1.0" ] || fail "from $dir: \"$out\""
  echo "installed in $dir: $out"
}

cmake --install "$build" --prefix "$tmp/prefix" >"$tmp/install.log" 2>&1 || fail "cmake --install failed" "$tmp/install.log"
use "$tmp/prefix/lib/python$ver/dist-packages"

DESTDIR="$tmp/dest" cmake --install "$build" --prefix /usr >"$tmp/install.log" 2>&1 ||
  fail "cmake --install --prefix /usr failed" "$tmp/install.log"
use "$tmp/dest/usr/lib/python3/dist-packages"
