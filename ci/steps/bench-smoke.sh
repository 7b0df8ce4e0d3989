#!/bin/bash
# Builds the micro-benchmarks in Release and runs each one briefly. Timings
# are printed, never judged; a benchmark that fails or crashes fails the step.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
dir="$root/build/bench"
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQELC_BUILD_BENCH=ON -DQELC_BUILD_TESTS=OFF >/dev/null
# Only the micro-benchmarks: the side-by-side suite has a driver of its own.
targets=()
for src in "$root"/bench/*_bench.cpp; do targets+=("$(basename "$src" .cpp)"); done
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"
status=0
for name in "${targets[@]}"; do
  exe="$dir/bench/$name"
  echo "=== $name"
  if ! timeout 300 "$exe" --benchmark_min_time=0.01; then
    echo "bench-smoke: $(basename "$exe") FAILED" >&2
    status=1
  fi
done
exit $status
