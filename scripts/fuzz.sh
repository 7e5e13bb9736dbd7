#!/usr/bin/env bash
# Runs every libFuzzer target for a bounded time (seconds per target, default
# 30), installing clang and its fuzzer runtime first. Unlike fuzz/run.sh
# alone, a machine that cannot fuzz is a failure here, not a skip.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/deps.sh" clang libclang-rt-dev cmake ninja-build
log=$(mktemp)
trap 'rm -f "$log"' EXIT
bash "$top/fuzz/run.sh" "${1:-30}" 2>&1 | tee "$log"
if grep -q '^fuzz: skipped' "$log"; then
  echo "fuzz: no fuzzer ran" >&2
  exit 1
fi
