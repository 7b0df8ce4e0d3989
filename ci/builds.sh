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
    # The Windows builds are the ones that ship: clang and lld, for the PDB.
    # Their end-to-end tests start the native STUN server.
    mingw-x64) ci_args=(-DCMAKE_TOOLCHAIN_FILE="$ci_root/cmake/toolchain-clang-mingw-x86_64.cmake"
                        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQELC_NATIVE_TOOLS_DIR="$ci_root/build/native/bin") ;;
    mingw-x86) ci_args=(-DCMAKE_TOOLCHAIN_FILE="$ci_root/cmake/toolchain-clang-mingw-i686.cmake"
                        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQELC_NATIVE_TOOLS_DIR="$ci_root/build/native/bin") ;;
    # mingw-w64's GCC, a user's compiler: ci/steps/mingw-gcc.sh builds the DLL
    # and the unload test only, and exports-check.sh checks the DLL's table.
    mingw-gcc-x64) ci_args=(-DCMAKE_TOOLCHAIN_FILE="$ci_root/cmake/toolchain-mingw-x86_64.cmake"
                            -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQELC_NATIVE_TOOLS_DIR="$ci_root/build/native/bin") ;;
    mingw-gcc-x86) ci_args=(-DCMAKE_TOOLCHAIN_FILE="$ci_root/cmake/toolchain-mingw-i686.cmake"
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
  # The Windows builds' configure checks for the native tools their tests start.
  case $name in
    mingw-*) [ -x "$ci_root/build/native/bin/qelc-stun-server" ] && [ -x "$ci_root/build/native/bin/qelc-probe" ] ||
               ci_build native qelc-stun-server qelc-probe || return 1 ;;
  esac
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

# ci_label_targets NAME REGEX: prints the build outputs that the tests of
# build/NAME that ctest -L REGEX selects run (their programs and any argument
# that is a file the build makes), one ninja target a line. Fails when some
# such test runs anything else, such as a script: only the whole build is
# then sure to provide what it needs.
ci_label_targets() {
  local dir="$ci_root/build/$1" tests outputs
  tests=$(cd "$dir" && ctest -N -L "$2" --show-only=json-v1 2>/dev/null) || return 1
  outputs=$(ninja -C "$dir" -t targets all 2>/dev/null | sed 's/: [^:]*$//') || return 1
  python3 - "$dir" "$tests" "$outputs" <<'PY'
import json, os, re, sys
root, tests, outputs = sys.argv[1], json.loads(sys.argv[2]), set(sys.argv[3].split("\n"))
commands = {}
for folder, _, files in os.walk(root):
    if "CTestTestfile.cmake" in files:
        for line in open(os.path.join(folder, "CTestTestfile.cmake")):
            m = re.match(r'add_test\(\[=\[(.*?)\]=\]\s+(.*)\)\s*$', line)
            if m:
                commands[m.group(1)] = [re.sub(r'\\(.)', r'\1', a) for a in re.findall(r'"((?:[^"\\]|\\.)*)"', m.group(2))]
targets = set()
for test in tests["tests"]:
    args = commands.get(test["name"])
    program = os.path.relpath(args[0], root) if args else None
    if program not in outputs:
        sys.exit("ci: %s runs %s, not a program of the build" % (test["name"], args[0] if args else "a command not found"))
    targets.update(t for t in (os.path.relpath(a, root) for a in args) if t in outputs)
print("\n".join(sorted(targets)))
PY
}
