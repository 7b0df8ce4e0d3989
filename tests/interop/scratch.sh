# Sourced by the interop scripts: a scratch folder, the bundled servers and
# the other background programs started into pids, all gone on every way out.
source "$(dirname "${BASH_SOURCE[0]}")/../support/bundled_server.sh"
work=$(mktemp -d)
pids=()
cleanup() {
  bundled_servers_stop
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
