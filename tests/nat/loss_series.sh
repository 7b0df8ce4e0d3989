#!/bin/bash
# The long loss series, which CI does not run (minutes, not seconds): each
# textbook kind behind a router that drops 30 % and 10 % of all datagrams,
# RUNS rounds of `qelc-probe --nat` against the bundled server and coturn in
# its newer format only, each verdict counted as right, withheld (unknown)
# or wrong. Ends with the table of counts; fails on any wrong verdict.
#
# usage: loss_series.sh BIN_DIR [RUNS]   (RUNS per kind and server, default 20)
set -uo pipefail
bin=${1:?usage: loss_series.sh BIN_DIR [RUNS]}
runs=${2:-20}
kinds=()
for loss in 30 10; do
  for kind in open full-cone restricted port-restricted symmetric; do kinds+=("loss$loss-$kind"); done
done
NAT_LOSS_RUNS=$runs exec bash "$(dirname "$0")/nat_test.sh" "$bin" "${kinds[@]}"
