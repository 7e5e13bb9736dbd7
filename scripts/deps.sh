#!/usr/bin/env bash
# Installs the packages named on the command line (or the build's own) when missing.
set -euo pipefail
pkgs=("$@")
# The build's own: the toolchain, the test and benchmark libraries, and what
# the network gateway, the bench files, the shell and the Python module use
# and are tested with, one group a line (a client that a test drives, what
# that client needs).
[ ${#pkgs[@]} -gt 0 ] || pkgs=(g++ cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev
  libasio-dev libyaml-cpp-dev libedit-dev pybind11-dev python3-dev python3-pytest
  python3-pyvisa python3-pyvisa-py lxi-tools tmux
  liblxi-dev libtirpc-dev iproute2  # liblxi's C client, linked both ways; private network namespaces
  sigrok-cli                     # decodes the simulator's bus trace
  pkgconf make                   # the installed package's test
  scdoc                          # the manual pages
  nodejs                         # npm, node-gyp and node's headers for libgpib's npm client
  python3-serial python3-numpy   # pymeasure's PrologixAdapter, unpacked by its test (its package pulls a GUI stack)
  libavahi-client-dev avahi-daemon avahi-utils dbus-daemon  # the gateway's mDNS and its test
  rpcbind curl python3-lxml chromium systemd  # discovery, the web page, the unit's check
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if ! command -v apt-get >/dev/null; then
  echo "deps: missing ${missing[*]} and no apt-get to install them" >&2
  exit 1
fi
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
# One update per machine session is enough; later installs reuse the lists.
stamp=/tmp/.gu_apt_updated
if [ ! -e "$stamp" ]; then
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q </dev/null
  touch "$stamp"
fi
install() { $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null; }
# Lists kept from an earlier session may name files the mirror no longer has:
# refresh them once and try again.
if ! install; then
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q </dev/null
  install
fi
