#!/bin/bash
# Builds one router per NAT kind out of network namespaces and nftables and
# checks, behind each, three judgements of the same router:
#   - the mapping the shipped library reports (through the probe) is the
#     router's outside address and port, the one the server saw;
#   - the probe's NAT discovery names the kind that was built;
#   - Debian's `stun` client names it too, against the bundled server and
#     against Debian's stund (the latter pair proves the router itself).
#
#   client 192.0.2.2 -- 192.0.2.1 router 198.51.100.1 -- 198.51.100.2 server
#                                                          203.0.113.1 primary
#                                                          203.0.113.2 alternate
#
# The server's side has no route back to 192.0.2.0/24 unless the kind gives
# the client a public address (open internet, the firewall): behind a NAT
# only the router's translation lets answers through.
#
# usage: nat_test.sh BIN_DIR [KIND...]   (BIN_DIR holds qelc-probe and qelc-stun-server)
# kinds: open full-cone restricted port-restricted address-dependent symmetric
#        firewall blocked
set -uo pipefail

bin=${1:?usage: nat_test.sh BIN_DIR [KIND...]}
shift
all_kinds=(open full-cone restricted port-restricted address-dependent symmetric firewall blocked)
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=("${all_kinds[@]}")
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
for tool in ip nft stun stund python3 timeout; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (ci/install-deps.sh installs it)"
done

# Unique per run, so that parallel runs and leftovers never collide; short,
# because interface names are 15 characters at most (tag, kind digit, 2 more).
tag=q$(printf '%x%04x' $$ $RANDOM | tail -c 9)
work=$(mktemp -d)
namespaces=()
pids=()

stop_servers() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  pids=()
}
cleanup() {
  stop_servers
  local ns
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

failures=0
fail() { echo "nat test FAILED ($kind): $*" >&2; failures=$((failures + 1)); }
in_c() { ip netns exec "$ns_c" "$@"; }
in_r() { ip netns exec "$ns_r" "$@"; }

# Fresh namespaces per kind: no connection tracking state or rule survives
# from the kind before.
build_network() {  # index
  local p=$tag$1
  ns_c=$p-c ns_r=$p-r ns_s=$p-s
  lan_r=${p}ri wan_r=${p}ro
  local ns
  for ns in "$ns_c" "$ns_r" "$ns_s"; do
    ip netns add "$ns" 2>/dev/null || return 1
    namespaces+=("$ns")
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

# The router's rules for each kind. The NAT kinds translate into
# 198.51.100.1:40000-49999, a range without the client's ports, so that the
# port checks below prove the translation. Linux source NAT reuses an existing
# binding of the same inside address and port for a new destination unless
# told to pick at random: endpoint-independent mapping, or with `random` a new
# port per destination. Connection tracking alone lets in only answers from
# the exact address and port a packet went to (address-and-port-dependent
# filtering); netfilter has no rule for looser filtering, so the cones learn
# each binding from their outbound packets into timed sets and translate
# inbound packets that the sets allow back to the inside address and port.
router_rules() {  # kind
  local snat="oifname \"$wan_r\" meta l4proto udp masquerade to :40000-49999"
  local drop_rest="chain to_router { type filter hook input priority filter; iifname \"$wan_r\" meta l4proto udp drop; }"
  # Learned after source NAT (srcnat + 1), where the packet carries its
  # outside port and the connection its inside address and port. Only the
  # connection's own direction names the inside host as its source.
  local learn_binding="ct direction original update @binding { udp sport : ct original ip saddr . ct original proto-src }"
  local binding_map="map binding { typeof udp dport : ip daddr . udp dport; flags dynamic,timeout; timeout 2m; }"
  case $1 in
    open)
      echo "table ip qelcnat { }" ;;
    full-cone)
      cat <<NFT
table ip qelcnat {
  $binding_map
  chain learn { type filter hook postrouting priority srcnat + 1; oifname "$wan_r" meta l4proto udp $learn_binding; }
  chain inbound { type nat hook prerouting priority dstnat; iifname "$wan_r" meta l4proto udp dnat ip addr . port to udp dport map @binding; }
  chain outbound { type nat hook postrouting priority srcnat; $snat; }
  $drop_rest
}
NFT
      ;;
    restricted)
      # As the full cone, but a binding opens only to addresses it sent to.
      cat <<NFT
table ip qelcnat {
  $binding_map
  set peers { typeof udp sport . ip daddr; flags dynamic,timeout; timeout 2m; }
  chain learn {
    type filter hook postrouting priority srcnat + 1;
    oifname "$wan_r" meta l4proto udp update @peers { udp sport . ip daddr }
    oifname "$wan_r" meta l4proto udp $learn_binding
  }
  chain inbound {
    type nat hook prerouting priority dstnat;
    iifname "$wan_r" meta l4proto udp udp dport . ip saddr @peers dnat ip addr . port to udp dport map @binding
  }
  chain outbound { type nat hook postrouting priority srcnat; $snat; }
  $drop_rest
}
NFT
      ;;
    port-restricted)
      cat <<NFT
table ip qelcnat {
  chain outbound { type nat hook postrouting priority srcnat; $snat; }
  $drop_rest
}
NFT
      ;;
    symmetric)
      # Should the random port repeat for the second destination (one in ten
      # thousand), the router would pass for endpoint-independent once.
      cat <<NFT
table ip qelcnat {
  chain outbound { type nat hook postrouting priority srcnat; $snat random; }
  $drop_rest
}
NFT
      ;;
    address-dependent)
      # A new port per destination address, the same one for every port
      # there: each server address gets its own half of the range, and inside
      # a half Linux reuses the binding it made first.
      cat <<NFT
table ip qelcnat {
  chain outbound {
    type nat hook postrouting priority srcnat;
    oifname "$wan_r" ip daddr 203.0.113.1 meta l4proto udp snat to 198.51.100.1:40000-44999
    oifname "$wan_r" meta l4proto udp snat to 198.51.100.1:45000-49999
  }
  $drop_rest
}
NFT
      ;;
    firewall)
      cat <<NFT
table ip qelcnat {
  chain forward {
    type filter hook forward priority filter;
    iifname "$wan_r" ct state established,related accept
    iifname "$wan_r" meta l4proto udp drop
  }
}
NFT
      ;;
    blocked)
      cat <<NFT
table ip qelcnat {
  chain forward { type filter hook forward priority filter; meta l4proto udp drop; }
}
NFT
      ;;
  esac
}

# What each judge must say about each kind. The stun client's exit status
# carries its verdict in bits 1-3 (bit 0: port preserved, bit 4: no hairpin).
expect() {  # kind -> type mapping filtering stun_code public_address
  case $1 in
    open)            echo "open internet|endpoint-independent|endpoint-independent|0|192.0.2.2" ;;
    full-cone)       echo "full cone|endpoint-independent|endpoint-independent|2|198.51.100.1" ;;
    restricted)      echo "restricted cone|endpoint-independent|address-dependent|4|198.51.100.1" ;;
    port-restricted) echo "port-restricted cone|endpoint-independent|address-and-port-dependent|6|198.51.100.1" ;;
    symmetric)       echo "symmetric|address-and-port-dependent|address-and-port-dependent|8|198.51.100.1" ;;
    address-dependent) echo "symmetric|address-dependent|address-and-port-dependent|8|198.51.100.1" ;;
    firewall)        echo "symmetric UDP firewall|endpoint-independent|address-and-port-dependent|10|192.0.2.2" ;;
    blocked)         echo "UDP blocked|unknown|unknown|12|" ;;
  esac
}

stun_names=([0]="open internet" [2]="full cone" [4]="restricted cone" [6]="port-restricted cone"
            [8]="symmetric" [10]="symmetric UDP firewall" [12]="UDP blocked")

# Starts a server in the server's namespace without a function around the
# background command, so that $! is the server itself.
start_servers() {
  local log=$work/$kind.server.log
  rm -f "$work/port"
  ip netns exec "$ns_s" "$server" 203.0.113.1:3478 --alternate 203.0.113.2:3479 --log "$log" \
    --port-file "$work/port" --lifetime 120000 >"$work/$kind.server.out" 2>&1 &
  pids+=($!)
  # Debian's pair on ports of its own, beside ours.
  ip netns exec "$ns_s" timeout 120 stund -h 203.0.113.1 -a 203.0.113.2 -p 3488 -o 3489 \
    >"$work/$kind.stund.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.05; done
  [ -s "$work/port" ] || { cat "$work/$kind.server.out"; return 1; }
  # stund prints nothing when it is ready; its sockets are bound at once.
  sleep 0.2
}

json_field() {  # json, dotted path -> value (empty when absent or null)
  python3 -c '
import json, sys
try:
    v = json.loads(sys.argv[1])
    for k in sys.argv[2].split("."):
        v = v[k] if isinstance(v, dict) else None
except Exception:
    v = None
print("" if v is None else v)' "$1" "$2"
}

# The mapping through the shipped library, as today's product reads it.
check_mapping() {  # expected public address (empty: no answer expected)
  local want=$1 client_port=5000 out rc
  out=$(in_c timeout 20 "$probe" --local 192.0.2.2:$client_port --json 203.0.113.1); rc=$?
  echo "  probe: exit $rc $out"
  if [ -z "$want" ]; then
    [ $rc = 1 ] || fail "probe exit $rc, expected 1 (no answer)"
    return
  fi
  [ $rc = 0 ] || { fail "probe failed: $out"; return; }
  local address port seen
  address=$(json_field "$out" address)
  port=$(json_field "$out" port)
  seen=$(sed -n 's/.* request [0-9]* from \([0-9.]*:[0-9]*\) .*/\1/p' "$work/$kind.server.log" | tail -1)
  echo "  server saw: $seen"
  [ "$address" = "$want" ] || fail "mapped address $address, expected $want"
  [ "$address:$port" = "$seen" ] || fail "mapped $address:$port, but the server saw $seen"
  if [ "$want" = 192.0.2.2 ]; then
    [ "$port" = $client_port ] || fail "port $port changed without a NAT"
  else
    [ "$port" -ge 40000 ] && [ "$port" -le 49999 ] || fail "port $port is not the NAT's (40000-49999)"
  fi
}

check_stun_client() {  # label server[:port] expected_code -> verdict in $stun_verdict
  local label=$1 target=$2 want=$3 out rc
  out=$(in_c timeout 20 stun "$target" 2>&1); rc=$?
  local text
  text=$(sed -n 's/^Primary: *//p' <<<"$out" | tr -d '\t')
  local code=$((rc & 0x0e))
  stun_verdict="${stun_names[$code]:-exit $rc} (exit $rc)"
  echo "  stun vs $label: exit $rc, \"$text\""
  [ $rc -lt 32 ] && [ "$code" = "$want" ] || fail "stun vs $label: \"$text\" (exit $rc), expected ${stun_names[$want]}"
}

check_discovery() {  # type mapping filtering -> verdict in $probe_verdict
  local want_type=$1 want_mapping=$2 want_filtering=$3 out rc want_rc=0
  out=$(in_c timeout 30 "$probe" --nat --json 203.0.113.1:3478); rc=$?
  echo "  probe --nat: exit $rc $out"
  # No answer to the first test is a failed request; any other verdict is not.
  [ "$want_type" = "UDP blocked" ] && want_rc=1
  [ $rc = $want_rc ] || fail "probe --nat exit $rc, expected $want_rc"
  local type mapping filtering
  type=$(json_field "$out" nat.type)
  mapping=$(json_field "$out" nat.mapping)
  filtering=$(json_field "$out" nat.filtering)
  probe_verdict="$type${mapping:+; mapping $mapping}${filtering:+; filtering $filtering}"
  [ "$type" = "$want_type" ] || fail "probe --nat says \"$type\", expected \"$want_type\""
  [ "$mapping" = "$want_mapping" ] || fail "probe --nat mapping \"$mapping\", expected \"$want_mapping\""
  [ "$filtering" = "$want_filtering" ] || fail "probe --nat filtering \"$filtering\", expected \"$want_filtering\""
}

summary=("| kind built | qelc-probe --nat | stun vs qelc-stun-server | stun vs stund |" "|---|---|---|---|")
index=0
for kind in "${kinds[@]}"; do
  index=$((index + 1))
  expected=$(expect "$kind")
  [ -n "$expected" ] || { echo "nat test: unknown kind $kind (kinds: ${all_kinds[*]})" >&2; exit 2; }
  IFS='|' read -r want_type want_mapping want_filtering want_code want_address <<<"$expected"
  echo "=== $kind"
  if ! build_network $index; then
    [ $index = 1 ] && skip "network namespaces cannot be created here (a container without CAP_SYS_ADMIN?)"
    fail "cannot build the network"; continue
  fi
  case $kind in open|firewall) ip -n "$ns_s" route add 192.0.2.0/24 via 198.51.100.1 ;; esac
  router_rules "$kind" | in_r nft -f - || { fail "nftables rules"; continue; }
  start_servers || { fail "server did not start"; stop_servers; continue; }

  check_mapping "$want_address"
  check_stun_client stund 203.0.113.1:3488 "$want_code"; stund_verdict=$stun_verdict
  check_stun_client qelc-stun-server 203.0.113.1:3478 "$want_code"; ours_verdict=$stun_verdict
  check_discovery "$want_type" "$want_mapping" "$want_filtering"
  summary+=("| $kind | $probe_verdict | $ours_verdict | $stund_verdict |")

  stop_servers
  for ns in "$ns_c" "$ns_r" "$ns_s"; do ip netns del "$ns"; done
  namespaces=()
done

printf '%s\n' "${summary[@]}"
[ $failures = 0 ] || { echo "nat test FAILED: $failures check(s)" >&2; exit 1; }
echo "nat test passed: ${kinds[*]}"
