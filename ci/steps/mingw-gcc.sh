#!/bin/bash
# The DLL as mingw-w64's GCC builds it (a user's compiler; the DLL that ships
# is clang's): only the library and the unload test, x64 and x86 side by
# side, and the 2,000 rounds of load, request and unload under Wine. GCC's
# runtime is the one that kept a TLS slot per load on x86 when exceptions
# were on. exports-check.sh checks the same DLLs' export tables.
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
source ci/builds.sh
builds=(mingw-gcc-x64 mingw-gcc-x86)

# build name: builds, then runs the test; its output goes to build/NAME.unload.log.
unload_rounds() {
  local name=$1 log="$root/build/$1.unload.log"
  if ! ci_build "$name" QELClient unload_rounds 2>"$log"; then
    echo "mingw-gcc: $name: building the DLL and unload_rounds failed" >>"$log"; return 1
  fi
  (cd "$root/build/$name" && ctest -R '^unload_rounds$' --output-on-failure --no-tests=error) >>"$log" 2>&1 ||
    { echo "mingw-gcc: $name: unload_rounds failed" >>"$log"; return 1; }
  # The one line of figures: TLS index, handles, handlers and heap.
  grep -h '^[0-9]* rounds;' "$root/build/$name/Testing/Temporary/LastTest.log" >>"$log"
}

# Making a Wine prefix is a good part of this step's time: the one that the
# shipped build's tests made is used when it is ready (test-all.sh runs them
# before the steps, and nothing of theirs runs beside this).
shared="$root/build/mingw-x64/wineprefix"
for name in "${builds[@]}"; do
  prefix="$root/build/$name/wineprefix"
  [ ! -L "$prefix" ] || [ -e "$prefix" ] || rm -f "$prefix"
  if [ ! -e "$prefix" ] && [ -f "$shared/.qelc-ready" ]; then
    mkdir -p "$root/build/$name" && ln -s ../mingw-x64/wineprefix "$prefix"
  fi
done

pids=()
for name in "${builds[@]}"; do
  unload_rounds "$name" &
  pids+=($!)
done
status=0
for i in "${!builds[@]}"; do
  name=${builds[$i]}
  if wait "${pids[$i]}"; then
    echo "$name: unload_rounds passed: $(grep '^[0-9]* rounds;' "$root/build/$name.unload.log")"
  else
    cat "$root/build/$name.unload.log" >&2
    echo "mingw-gcc: $name failed (above)" >&2
    status=1
  fi
done
exit $status
