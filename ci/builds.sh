# Sourced by ci/test-all.sh and the steps in ci/steps: the builds under build/
# that they share, each configured with the same arguments wherever it is
# made first, so that a step run alone makes the build test-all.sh reuses.
ci_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# At most eight jobs: the machine is often shared.
ci_jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))

# ci_build_args NAME: sets the array ci_args to the cmake arguments of
# build/NAME. Benchmarks and fuzz targets have steps with builds of their own.
ci_build_args() {
  # The tests are off unless asked for; every build here runs them.
  local common=(-DQELC_BUILD_TESTS=ON -DQELC_BUILD_BENCH=OFF -DQELC_BUILD_FUZZ=OFF)
  case $1 in
    native) ci_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
    asan-ubsan) ci_args=(-DCMAKE_BUILD_TYPE=Debug -DQELC_SANITIZE=address,undefined) ;;
    tsan) ci_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQELC_SANITIZE=thread) ;;
    # The Windows end-to-end tests start the native STUN server.
    mingw-x64) ci_args=(-DCMAKE_TOOLCHAIN_FILE="$ci_root/cmake/toolchain-mingw-x86_64.cmake"
                        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQELC_NATIVE_TOOLS_DIR="$ci_root/build/native/bin") ;;
    mingw-x86) ci_args=(-DCMAKE_TOOLCHAIN_FILE="$ci_root/cmake/toolchain-mingw-i686.cmake"
                        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQELC_NATIVE_TOOLS_DIR="$ci_root/build/native/bin") ;;
    *) echo "ci: no build named $1" >&2; return 1 ;;
  esac
  ci_args=("${common[@]}" "${ci_args[@]}")
}

# ci_configure NAME [CMAKE-ARG...]: configures build/NAME with its arguments
# and any given; the output goes to build/NAME.configure.log, shown on failure.
ci_configure() {
  local name=$1; shift
  local dir="$ci_root/build/$name"
  ci_build_args "$name" || return 1
  mkdir -p "$dir"
  cmake -S "$ci_root" -B "$dir" -G Ninja "${ci_args[@]}" "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log" >&2; return 1; }
}

# ci_build NAME [TARGET...]: builds the targets given (everything without any)
# in build/NAME, configuring it first unless test-all.sh or an earlier step
# did. The output goes to build/NAME.build.log, its end shown on failure.
ci_build() {
  local name=$1; shift
  local dir="$ci_root/build/$name" targets=()
  [ -f "$dir/CMakeCache.txt" ] || ci_configure "$name" || return 1
  [ $# -eq 0 ] || targets=(--target "$@")
  cmake --build "$dir" -j "$ci_jobs" "${targets[@]}" >"$dir.build.log" 2>&1 ||
    { tail -n 60 "$dir.build.log" >&2; echo "ci: building ${*:-everything} in build/$name failed" >&2; return 1; }
}
