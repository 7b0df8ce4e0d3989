#!/bin/bash
# The test command: builds every target (native, sanitizers, Windows x86 and
# x64 under Wine) and runs the whole suite on each, then every step of
# ci/steps (fuzzing, benchmarks, the install with its packages and examples).
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash ci/install-deps.sh || exit 1
source ci/builds.sh
status=0
summary=()

run_target() {  # name, ctest extra args
  local name=$1 ctest_args=$2
  local dir="$root/build/$name"
  echo "=== $name: configure and build"
  if ci_configure "$name" -DQELC_BUILD_TESTS=ON; then
    if cmake --build "$dir" -j "$ci_jobs"; then
      echo "=== $name: test"
      if (cd "$dir" && ctest --output-on-failure -j "$ci_jobs" $ctest_args); then
        summary+=("$name: passed"); return
      fi
    fi
  fi
  summary+=("$name: FAILED"); status=1
}

mkdir -p build
run_target native ""
run_target asan-ubsan ""
run_target tsan "-L concurrency"
# The Windows end-to-end tests start the native STUN server built above.
run_target mingw-x64 ""
run_target mingw-x86 ""

for step in "$root"/ci/steps/*.sh; do
  [ -e "$step" ] || continue
  echo "=== $(basename "$step")"
  if bash "$step"; then summary+=("$(basename "$step"): passed"); else summary+=("$(basename "$step"): FAILED"); status=1; fi
done

echo "=== summary"
printf '%s\n' "${summary[@]}"
exit $status
