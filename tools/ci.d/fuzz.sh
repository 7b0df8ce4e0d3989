#!/bin/bash
# Builds the STUN decoder fuzzer with clang (libFuzzer, ASan, UBSan) and runs it
# for a minute from the seed corpus. Any crash, leak or sanitizer report fails.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
dir="$root/build/fuzz"
cxx=$(command -v clang++-14 || command -v clang++)

cmake -S "$root/fuzz" -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir"

rm -rf "$dir/seeds" "$dir/corpus" "$dir/artifacts"
mkdir -p "$dir/corpus" "$dir/artifacts"
python3 "$root/fuzz/make_seeds.py" "$dir/seeds"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# New inputs go to a scratch corpus; the seeds stay as written.
set +e
"$dir/stun_decode_fuzzer" "$dir/corpus" "$dir/seeds" \
  -max_total_time=60 -detect_leaks=1 -max_len=2100 -timeout=10 \
  -artifact_prefix="$dir/artifacts/" -print_final_stats=1 >"$dir/fuzz.log" 2>&1
status=$?
set -e
if [ "$status" -ne 0 ] || [ -n "$(ls -A "$dir/artifacts")" ]; then
  tail -n 80 "$dir/fuzz.log"
  echo "fuzz: FAILED (exit $status); inputs kept in $dir/artifacts" >&2
  exit 1
fi
grep -E '^(Done|stat::)' "$dir/fuzz.log" || true
echo "fuzz: no crash, leak or sanitizer report in 60 s"
