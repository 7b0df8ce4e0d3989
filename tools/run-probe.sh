#!/bin/bash
# The main command: builds the native library, probe and STUN server when
# needed, then runs the probe with the arguments given. Without a server name
# the probe starts the bundled server on loopback.
#   tools/run-probe.sh                        # against the bundled server
#   tools/run-probe.sh --json stun.example.net:3478
#   tools/run-probe.sh --nat                  # NAT discovery against the bundled server
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/native
command -v cmake >/dev/null && command -v ninja >/dev/null && command -v g++ >/dev/null ||
  bash "$root/ci/install-deps.sh" --native
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { [ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo; } >"$log" 2>&1 ||
   ! cmake --build "$build" --target qelc-probe qelc-stun-server >>"$log" 2>&1; then
  cat "$log" >&2
  echo "run-probe: the native build failed" >&2
  exit 2
fi
"$build/bin/qelc-probe" "$@"
