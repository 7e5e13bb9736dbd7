#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
# Usage: fuzz/run.sh [seconds per target, default 30]. Exits non-zero when a
# target finds a crash; skips (exit 0) when clang++ or libFuzzer is missing.
set -uo pipefail
secs=${1:-30}
top=$(cd "$(dirname "$0")/.." && pwd)
dir="$top/build-fuzz"
targets=(fuzz_decode fuzz_ctl fuzz_shell_text fuzz_rpc fuzz_http fuzz_gpib_conf fuzz_prologix)
# The vxi11 fuzzer is there where the build found Asio.

have_libfuzzer() {
  command -v clang++ >/dev/null 2>&1 || return 1
  local probe
  probe=$(mktemp -d) || return 1
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' >"$probe/p.cpp"
  clang++ -fsanitize=fuzzer "$probe/p.cpp" -o "$probe/p" >/dev/null 2>&1
  local rc=$?
  rm -rf "$probe"
  return $rc
}

if ! have_libfuzzer; then
  # The project installs what it needs; a machine without the packages skips.
  bash "$top/scripts/deps.sh" clang libclang-rt-dev >/dev/null 2>&1 || true
fi
if ! have_libfuzzer; then
  echo "fuzz: skipped, clang++ with libFuzzer is not available"
  exit 0
fi

cmake -S "$top" -B "$dir" -G Ninja -DGU_FUZZ=ON -DGU_TESTS=OFF -DGU_BENCH=OFF -DGU_WERROR=ON \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
# The instrument-file fuzzer is there where the build found yaml-cpp.
# (The list is read whole first: grep -q ending the pipe early would fail it under pipefail.)
built=$(ninja -C "$dir" -t targets all 2>/dev/null || true)
if grep -q '^fuzz_vxi11:' <<<"$built"; then
  targets+=(fuzz_vxi11)
fi
if grep -q '^fuzz_bench_file:' <<<"$built"; then
  targets+=(fuzz_bench_file)
fi
cmake --build "$dir" --target "${targets[@]}" || exit 1

status=0
for t in "${targets[@]}"; do
  echo "fuzz: $t for ${secs}s"
  work="$dir/fuzz-work/$t"
  mkdir -p "$work/corpus"
  # Crash inputs land in the work folder; the corpus grows across runs.
  seeds=()
  [ "$t" = fuzz_bench_file ] && seeds=("$top/docs/benches")  # read-only seeds: the example files
  [ "$t" = fuzz_gpib_conf ] && seeds=("$top/tests/libgpib")  # read-only seeds: the test configurations
  if ! (cd "$work" && "$dir/fuzz/$t" -max_total_time="$secs" -print_final_stats=1 corpus "${seeds[@]}") >"$work/log" 2>&1; then
    echo "fuzz: $t FAILED; last lines of $work/log:" >&2
    tail -n 40 "$work/log" >&2
    status=1
  else
    grep -E '^(Done|stat::number_of_executed_units)' "$work/log" || true
  fi
done
exit $status
