#!/bin/bash
# The NAT test against the native build (tools/test-all.sh builds it first).
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake --build build/native --target qelc-probe qelc-stun-server >/dev/null
exec bash tests/nat/nat_test.sh build/native/bin
