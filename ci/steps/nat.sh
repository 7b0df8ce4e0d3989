#!/bin/bash
# The NAT test against the native build; reuses build/native of
# ci/test-all.sh when it exists. Every kind runs at once, so the whole run
# lasts about as long as the slowest kind (the 20 s lifetime router: about
# 40 s, on two cores too); the limit stops a hung one, whose own clean-up
# then removes its namespaces and servers.
set -euo pipefail
cd "$(dirname "$0")/../.."
source ci/builds.sh
ci_build native qelc-probe qelc-stun-server
# The RFC 4787 report, router kind by router kind: about 25 s.
timeout --kill-after=30 120 bash tests/nat/report_test.sh build/native/bin
exec timeout --kill-after=60 300 bash tests/nat/nat_test.sh build/native/bin
