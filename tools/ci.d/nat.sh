#!/bin/bash
# The NAT test against the native build; reuses build/native of
# tools/test-all.sh when it exists. Every kind runs at once, so the whole run
# lasts about as long as the slowest kind (the 20 s lifetime router: about
# 40 s, on two cores too); the limit stops a hung one, whose own clean-up
# then removes its namespaces and servers.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ ! -f build/native/CMakeCache.txt ]; then
  cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build/native -j 8 --target qelc-probe qelc-stun-server >/dev/null
exec timeout --kill-after=60 300 bash tests/nat/nat_test.sh build/native/bin
