#!/usr/bin/env bash
# Installs the build under a temporary prefix, runs the installed gpibtest,
# and builds a user's project against the prefix twice, through find_package
# and through pkg-config; each consumer asks one instrument on a bench of
# its own and one on the lab bench for its identity.
# Usage: install_test.sh <build folder> <consumer sources> <C++ compiler> <its flags> [toolchain file]
set -euo pipefail
build=$1
src=$2
cxx=$3
flags=$4
toolchain=${5:-}
version_want=${GU_VERSION:?the project version, in GU_VERSION}

tmp=$(mktemp -d /tmp/gu-install.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
prefix="$tmp/prefix"
fail() {
  echo "install test: $1" >&2
  [ -z "${2:-}" ] || tail -n 30 "$2" >&2
  exit 1
}

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 || fail "cmake --install failed" "$tmp/install.log"
last=$(timeout 60 "$prefix/bin/gpibtest" k:sim 2>/dev/null | tail -n 1) || fail "the installed gpibtest failed"
[ "$last" = "10 done " ] || fail "the installed gpibtest ended with \"$last\""
echo "installed gpibtest k:sim: $last"

# Every program the build made is installed and starts: gpibtest, whose
# every argument is an interface, by its usage line, the others by --version.
usage=$("$prefix/bin/gpibtest" 2>&1 >/dev/null) && fail "the installed gpibtest without an argument exited 0"
[ "$usage" = "usage: $prefix/bin/gpibtest <interface>" ] || fail "the installed gpibtest's usage line is \"$usage\""
echo "installed gpibtest: $usage"
for prog in gpib-shell gpib-gateway gpib-bench-check; do
  [ -n "$(find "$build" -maxdepth 2 -name "$prog" -type f -print -quit)" ] || continue
  [ -x "$prefix/bin/$prog" ] || fail "$prog was built but not installed"
  version=$(timeout 10 "$prefix/bin/$prog" --version) || fail "the installed $prog --version failed"
  [ "$version" = "$prog $version_want" ] || fail "the installed $prog --version printed \"$version\""
  echo "installed $version"
done
# The manual pages, where the build had scdoc to make them.
if [ -n "$(find "$build/man" -name '*.1' -print -quit 2>/dev/null)" ]; then
  for page in gpibtest gpib-shell gpib-gateway gpib-bench-check; do
    [ -s "$prefix/share/man/man1/$page.1" ] || fail "no manual page $page.1 installed"
  done
  echo "installed manual pages: $(cd "$prefix/share/man/man1" && echo *.1)"
fi

want="k:consumer CONSUMER,OWN BENCH,0,0.1
k:lab GUSIM,MESSAGE INSTRUMENT,0,1.0"
check() {
  local out
  out=$(timeout 60 "$2" 2>"$tmp/run.err") || fail "$1: the consumer failed" "$tmp/run.err"
  [ "$out" = "$want" ] || fail "$1: the consumer printed \"$out\", expected \"$want\""
  echo "$1:"
  echo "$out"
}

args=(-G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags")
[ -z "$toolchain" ] || args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
cmake -S "$src" -B "$tmp/cmake" "${args[@]}" >"$tmp/cmake.log" 2>&1 || fail "find_package: configure failed" "$tmp/cmake.log"
cmake --build "$tmp/cmake" >>"$tmp/cmake.log" 2>&1 || fail "find_package: build failed" "$tmp/cmake.log"
check "find_package(gpibctl)" "$tmp/cmake/consumer"

pc=$(find "$prefix" -name gpibctl.pc -printf '%h\n' | head -n 1)
[ -n "$pc" ] || fail "no gpibctl.pc installed"
command -v pkg-config >/dev/null || fail "no pkg-config (scripts/deps.sh installs pkgconf)"
mkdir "$tmp/pc"
PKG_CONFIG_PATH="$pc" make -f "$src/Makefile" OUT="$tmp/pc" CXX="$cxx $flags" >"$tmp/make.log" 2>&1 ||
  fail "pkg-config: make failed" "$tmp/make.log"
check "pkg-config gpibctl-sim" "$tmp/pc/consumer"

# libgpib in folders of its own, never where a system's linux-gpib lives, and
# a C program built with pkg-config against it, run on k:sim.
for f in lib/libgpib/libgpib.so.0 include/libgpib/gpib/ib.h lib/libgpib/pkgconfig/libgpib.pc; do
  [ -e "$prefix/$f" ] || fail "libgpib: $f is not installed"
done
stray=$(cd "$prefix" && find . \( -path ./lib/libgpib -o -path ./include/libgpib \) -prune -o \
  \( -name 'libgpib.so*' -o -name libgpib.pc -o -name ib.h \) -print)
[ -z "$stray" ] || fail "libgpib: installed where a system's libgpib lives: $stray"
mkdir "$tmp/c"
PKG_CONFIG_PATH="$prefix/lib/libgpib/pkgconfig"
export PKG_CONFIG_PATH
# shellcheck disable=SC2046,SC2086
$cxx $flags -x c "$src/../../libgpib/console_seq.c" -x none $(pkg-config --cflags --libs libgpib) \
  -o "$tmp/c/console_seq" >"$tmp/c.log" 2>&1 || fail "libgpib: the C program did not build" "$tmp/c.log"
last=$(env -u IB_CONFIG LD_LIBRARY_PATH="$(pkg-config --variable=libdir libgpib)" timeout 60 "$tmp/c/console_seq" \
  2>"$tmp/c.err" | tail -n 1) || fail "libgpib: the C program failed" "$tmp/c.err"
[ "$last" = "10 done " ] || fail "libgpib: the C program ended with \"$last\""
echo "libgpib installed, a C program through pkg-config libgpib: $last"
