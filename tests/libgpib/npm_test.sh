#!/usr/bin/env bash
# The npm package linux-gpib, unmodified, built with node-gyp against this
# library's header and libgpib.pc, driving the lab bench.
# Arguments: the folder of libgpib.pc, a work folder, this test's folder.
set -euo pipefail
pcdir=$1 work=$2 here=$3
version=1.1.1
for tool in node npm pkg-config; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: no $tool here"; exit 77; }
done
# node-gyp builds against the headers of the node that runs here (no download).
nodedir=/usr
[ -f "$nodedir/include/node/node.h" ] || { echo "SKIPPED: no node headers in $nodedir/include/node"; exit 77; }
gyp="$(npm root -g)/npm/node_modules/node-gyp/bin/node-gyp.js"
[ -f "$gyp" ] || { echo "SKIPPED: no node-gyp with this npm ($gyp)"; exit 77; }

mkdir -p "$work"
cd "$work"
# The package and its dependencies, fetched once into the build folder; its
# install script is not run by npm here, so the addon is built below.
if [ ! -f node_modules/linux-gpib/package.json ] ||
   ! grep -q "\"version\": \"$version\"" node_modules/linux-gpib/package.json; then
  [ -f package.json ] || echo '{"name": "libgpib-npm-test", "private": true}' >package.json
  timeout 300 npm install --no-audit --no-fund --ignore-scripts "linux-gpib@$version"
fi

export PKG_CONFIG_PATH="$pcdir"
libdir=$(pkg-config --variable=libdir libgpib)
# The package's binding.gyp takes -lgpib from pkg-config and finds the
# header on the compiler's own path: both come from libgpib.pc here.
export CPATH="$(pkg-config --variable=includedir libgpib)"
export LIBRARY_PATH="$libdir"
# The addon's own warnings are the package's business: kept in a log.
(cd node_modules/linux-gpib && timeout 300 node "$gyp" rebuild --nodedir="$nodedir" --loglevel=warn) \
  >"$work/node-gyp.log" 2>&1 || {
  echo "node-gyp could not build the addon against libgpib; its log ends:" >&2
  tail -n 30 "$work/node-gyp.log" >&2
  exit 1
}
addon=node_modules/linux-gpib/build/Release
# (The list is read whole first: grep -q ending a pipe early would fail it under pipefail.)
deps=$(LD_LIBRARY_PATH="$libdir" ldd "$addon/gpib.node")
grep -q "libgpib.so.0 => $libdir/" <<<"$deps" || {
  echo "the addon does not link this libgpib.so.0:" >&2
  echo "$deps" >&2
  exit 1
}
LD_LIBRARY_PATH="$libdir" NODE_PATH="$work/node_modules" timeout 120 node "$here/npm_drive.js"
