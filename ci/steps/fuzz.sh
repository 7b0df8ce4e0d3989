#!/bin/bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) and runs each for
# a bounded time from a scratch copy of its committed corpus (fuzz/corpus/<target>,
# which every test build replays): the decoder against an independent
# reading of the wire format, then the whole response path through a real
# QELC_GetAddress on loopback. A crash, a leak, a sanitizer report or a
# mismatch with the expected outcome fails.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
dir="$root/build/fuzz"
cc=$(command -v clang-14 || command -v clang)
cxx=$(command -v clang++-14 || command -v clang++)

# The fuzz build of the project root; a build/fuzz of another source folder
# (fuzz/ was once configured alone) is made afresh.
grep -qsx "CMAKE_HOME_DIRECTORY:INTERNAL=$root" "$dir/CMakeCache.txt" || rm -rf "$dir"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQELC_BUILD_FUZZ=ON -DQELC_BUILD_TESTS=OFF -DQELC_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" --target stun_decode_fuzzer get_address_fuzzer

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

run() {  # target, seconds, extra libFuzzer options...
  local target=$1 seconds=$2; shift 2
  local work="$dir/run-$target"
  rm -rf "$work"
  mkdir -p "$work/artifacts"
  # New inputs go to the copy: the committed corpus grows only by a commit
  # (an input worth keeping is copied from the copy or the artifacts).
  cp -r "$root/fuzz/corpus/$target" "$work/corpus"
  set +e
  "$dir/fuzz/$target" "$work/corpus" -max_total_time="$seconds" -detect_leaks=1 \
    -artifact_prefix="$work/artifacts/" -print_final_stats=1 "$@" >"$work/fuzz.log" 2>&1
  local status=$?
  set -e
  if [ "$status" -ne 0 ] || [ -n "$(ls -A "$work/artifacts")" ]; then
    grep -m 5 '^mismatch' "$work/fuzz.log" || true
    tail -n 80 "$work/fuzz.log"
    echo "fuzz: $target FAILED (exit $status); inputs kept in $work/artifacts" >&2
    exit 1
  fi
  grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' "$work/fuzz.log" || true
  grep -E 'DONE +cov' "$work/fuzz.log" | tail -n 1 || true
  echo "fuzz: $target: no crash, leak, report or mismatch in $seconds s"
}

# Both at once: each is bounded by its own time, so the step takes the
# longer of the two. Each run's lines come out when it ends.
(run stun_decode_fuzzer 60 -max_len=2100 -timeout=10 >"$dir/decode.out" 2>&1) &
decode=$!
# Each input is answered at once; a call that ran into the 9.5 s schedule
# would show as a mismatch, a hang as a timeout.
(run get_address_fuzzer 120 -max_len=2200 -timeout=30 >"$dir/get_address.out" 2>&1) &
get_address=$!
failed=0
wait "$decode" || failed=1
cat "$dir/decode.out"
wait "$get_address" || failed=1
cat "$dir/get_address.out"
exit "$failed"
