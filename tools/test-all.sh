#!/bin/bash
# The test command: builds every target (native, sanitizers, Windows x86 and
# x64 under Wine) and runs the whole suite on each, then every step of
# tools/ci.d (fuzzing, benchmarks, the install with its packages and examples).
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash tools/install-deps.sh || exit 1
# At most eight jobs: the machine is often shared.
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))
status=0
summary=()

run_target() {  # name, ctest extra args, cmake args...
  local name=$1 ctest_args=$2; shift 2
  local dir="$root/build/$name"
  echo "=== $name: configure and build"
  # Benchmarks and fuzz targets have steps of their own with their own builds.
  if cmake -S "$root" -B "$dir" -G Ninja -DQELC_BUILD_TESTS=ON -DQELC_BUILD_BENCH=OFF -DQELC_BUILD_FUZZ=OFF "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; false; }; then
    if cmake --build "$dir" -j "$jobs"; then
      echo "=== $name: test"
      if (cd "$dir" && ctest --output-on-failure -j "$jobs" $ctest_args); then
        summary+=("$name: passed"); return
      fi
    fi
  fi
  summary+=("$name: FAILED"); status=1
}

mkdir -p build
run_target native "" -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_target asan-ubsan "" -DCMAKE_BUILD_TYPE=Debug -DQELC_SANITIZE=address,undefined
run_target tsan "-L concurrency" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQELC_SANITIZE=thread
# The Windows end-to-end tests start the native STUN server built above.
native_tools="-DQELC_NATIVE_TOOLS_DIR=$root/build/native/bin"
run_target mingw-x64 "" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-x86_64.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$native_tools"
run_target mingw-x86 "" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-i686.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$native_tools"

for step in "$root"/tools/ci.d/*.sh; do
  [ -e "$step" ] || continue
  echo "=== $(basename "$step")"
  if bash "$step"; then summary+=("$(basename "$step"): passed"); else summary+=("$(basename "$step"): FAILED"); status=1; fi
done

echo "=== summary"
printf '%s\n' "${summary[@]}"
exit $status
