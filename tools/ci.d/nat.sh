#!/bin/bash
# The NAT test against the native build (tools/test-all.sh builds it first).
# The whole run takes about a minute; the limit stops a hung one, whose own
# clean-up then removes its namespaces.
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --build build/native --target qelc-probe qelc-stun-server >/dev/null
exec timeout --kill-after=60 300 bash tests/nat/nat_test.sh build/native/bin
