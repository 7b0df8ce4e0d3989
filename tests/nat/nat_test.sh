#!/bin/bash
# Runs the probe behind a source-NAT router built from network namespaces and
# checks that the library reports the router's outside address and the port
# the NAT chose, which the server saw, rather than the client's own.
#
#   client 192.0.2.2 --- 192.0.2.1 router 203.0.113.1 --- 203.0.113.2 server
#
# usage: nat_test.sh BIN_DIR   (the directory with qelc-probe and qelc-stun-server)
set -uo pipefail

bin=${1:?usage: nat_test.sh BIN_DIR}
probe=$bin/qelc-probe
server=$bin/qelc-stun-server
for f in "$probe" "$server"; do
  [ -x "$f" ] || { echo "nat test: $f is missing; build the native targets first" >&2; exit 1; }
done

skip() {
  echo "nat test SKIPPED: $*"
  # CI runs as root with the tools installed: a skip there is a failure.
  [ -n "${CI:-}" ] && exit 1
  exit 0
}
[ "$(id -u)" -eq 0 ] || skip "needs root to create network namespaces"
command -v ip >/dev/null || skip "iproute2 (ip) is not installed"
command -v nft >/dev/null || skip "nftables (nft) is not installed"

# Unique per run, so that parallel runs and leftovers never collide; short,
# because interface names are 15 characters at most.
tag=q$(printf '%x%04x' $$ $RANDOM)
ns_c=$tag-c ns_r=$tag-r ns_s=$tag-s
work=$(mktemp -d)
server_pid=

cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  for ns in "$ns_c" "$ns_r" "$ns_s"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

ip netns add "$ns_c" 2>/dev/null || skip "network namespaces cannot be created here (a container without CAP_SYS_ADMIN?)"
ip netns add "$ns_r" && ip netns add "$ns_s" || { echo "nat test: cannot create namespaces" >&2; exit 1; }

fail() { echo "nat test FAILED: $*" >&2; exit 1; }
in_c() { ip netns exec "$ns_c" "$@"; }
in_r() { ip netns exec "$ns_r" "$@"; }
in_s() { ip netns exec "$ns_s" "$@"; }

# Links: client<->router inside, router<->server outside.
ip link add "${tag}ci" netns "$ns_c" type veth peer name "${tag}ri" netns "$ns_r" || fail "veth inside"
ip link add "${tag}ro" netns "$ns_r" type veth peer name "${tag}so" netns "$ns_s" || fail "veth outside"

in_c ip addr add 192.0.2.2/24 dev "${tag}ci"
in_r ip addr add 192.0.2.1/24 dev "${tag}ri"
in_r ip addr add 203.0.113.1/24 dev "${tag}ro"
in_s ip addr add 203.0.113.2/24 dev "${tag}so"
for ns in "$ns_c" "$ns_r" "$ns_s"; do ip -n "$ns" link set lo up; done
in_c ip link set "${tag}ci" up
in_r ip link set "${tag}ri" up
in_r ip link set "${tag}ro" up
in_s ip link set "${tag}so" up
in_c ip route add default via 192.0.2.1 || fail "client route"
in_r sysctl -qw net.ipv4.ip_forward=1 || fail "forwarding"
# The server has no route back to the inside network: only NAT lets answers through.

# Masquerade into a port range that excludes the client's port, so that the
# port check proves the mapping.
in_r nft -f - <<NFT || fail "nftables rule"
table ip qelcnat {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "${tag}ro" ip protocol udp masquerade to :40000-49999 random
  }
}
NFT

log=$work/server.log
# Started without a function around it, so that $! is the server itself; the
# lifetime is a safety net should this script be killed outright.
ip netns exec "$ns_s" "$server" 203.0.113.2:3478 --log "$log" --port-file "$work/port" --lifetime 60000 \
  >"$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.05; done
[ -s "$work/port" ] || { cat "$work/server.out"; fail "server did not start"; }

client_port=5000
out=$(in_c "$probe" --local 192.0.2.2:$client_port --json 203.0.113.2 3478) || fail "probe failed: $out"
echo "probe: $out"
in_c "$probe" --local 192.0.2.2:$((client_port + 1)) 203.0.113.2 3478 || fail "probe (text) failed"

address=$(sed -n 's/.*"address": *"\([0-9.]*\)".*/\1/p' <<<"$out")
port=$(sed -n 's/.*"port": *\([0-9]*\).*/\1/p' <<<"$out")
seen=$(sed -n 's/.* request 1 from \([0-9.]*:[0-9]*\) .*/\1/p' "$log")
echo "server saw: $seen"

[ "$address" = 203.0.113.1 ] || fail "mapped address $address, expected the router's 203.0.113.1"
[ "$address:$port" = "$seen" ] || fail "mapped $address:$port, but the server saw $seen"
[ "$port" != "$client_port" ] || fail "the NAT kept the client's port $client_port"
[ "$port" -ge 40000 ] && [ "$port" -le 49999 ] || fail "port $port is outside the NAT's range"
echo "nat test passed: 192.0.2.2:$client_port is mapped to $address:$port"
