# What the namespace tests share, sourced by nat_test.sh and report_test.sh:
# the skip rule, the run's tag and scratch folder, the clean-up of all a run
# started, and the three namespaces each router kind is built in:
#
#   client 192.0.2.2 -- 192.0.2.1 router 198.51.100.1 -- 198.51.100.2 server
#                                                          203.0.113.1 primary
#                                                          203.0.113.2 alternate
#
# The sourcing script names itself in test_name ("nat test") first.

skip() {
  echo "$test_name SKIPPED: $*"
  # CI runs as root with the tools installed: a skip there is a failure.
  [ -n "${CI:-}" ] && exit 1
  exit 0
}

needs() {  # tool...: as root, with each tool installed, or skipped
  [ "$(id -u)" -eq 0 ] || skip "needs root to create network namespaces"
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (ci/install-deps.sh installs it)"
  done
}

descendants() {  # pid -> every process below it
  local child
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do
    echo "$child"
    descendants "$child"
  done
}

cleanup() {
  local ns
  # Everything this run started (the kinds' jobs, their servers and the
  # clients still waiting, and any process listed in a .pids file of the
  # scratch folder), then the namespaces.
  kill $(descendants $$) $(cat "$work"/*.pids 2>/dev/null) 2>/dev/null
  wait 2>/dev/null
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep "^$tag"); do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$work"
}

# start_run PREFIX VARIABLE: the run's tag, PREFIX (from VARIABLE, 8
# characters at most) and a part of its own, which starts the name of every
# namespace and interface the run creates, and its scratch folder in work;
# both go at exit. Interface names are 15 characters at most: the tag, the
# kind's number (two digits) and two letters.
start_run() {
  prefix=$1
  [ ${#prefix} -le 8 ] || { echo "$test_name: $2 is longer than 8 characters" >&2; exit 2; }
  tag=$prefix$(printf '%x%04x' $$ $RANDOM | tail -c $((11 - ${#prefix})))
  work=$(mktemp -d)
  trap cleanup EXIT
  trap 'exit 130' INT TERM HUP
}

in_c() { ip netns exec "$ns_c" "$@"; }
in_r() { ip netns exec "$ns_r" "$@"; }
in_s() { ip netns exec "$ns_s" "$@"; }

# build_network INDEX: the three namespaces of one kind, named in ns_c, ns_r
# and ns_s, the router's inside and outside interfaces in lan_r and wan_r.
# The server's side has no route back to 192.0.2.0/24 (unless the kind adds
# one): only the router's translation lets answers through.
build_network() {
  local p=$tag$1 ns
  ns_c=$p-c ns_r=$p-r ns_s=$p-s
  lan_r=${p}ri wan_r=${p}ro
  for ns in "$ns_c" "$ns_r" "$ns_s"; do
    ip netns add "$ns" || return 1
    ip -n "$ns" link set lo up
  done
  ip link add "${p}ci" netns "$ns_c" type veth peer name "$lan_r" netns "$ns_r" || return 1
  ip link add "$wan_r" netns "$ns_r" type veth peer name "${p}so" netns "$ns_s" || return 1
  ip -n "$ns_c" addr add 192.0.2.2/24 dev "${p}ci"
  ip -n "$ns_r" addr add 192.0.2.1/24 dev "$lan_r"
  ip -n "$ns_r" addr add 198.51.100.1/24 dev "$wan_r"
  ip -n "$ns_s" addr add 198.51.100.2/24 dev "${p}so"
  ip -n "$ns_s" addr add 203.0.113.1/24 dev "${p}so"
  ip -n "$ns_s" addr add 203.0.113.2/24 dev "${p}so"
  ip -n "$ns_c" link set "${p}ci" up
  ip -n "$ns_r" link set "$lan_r" up
  ip -n "$ns_r" link set "$wan_r" up
  ip -n "$ns_s" link set "${p}so" up
  ip -n "$ns_c" route add default via 192.0.2.1 || return 1
  ip -n "$ns_r" route add 203.0.113.0/24 via 198.51.100.2 || return 1
  in_r sysctl -qw net.ipv4.ip_forward=1 || return 1
}
