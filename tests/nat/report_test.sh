#!/bin/bash
# Proves `qelc-probe --report` router by router. Each kind of router built
# here out of network namespaces and nftables differs from a reference kind
# in one behaviour, and the report must grade exactly the rows of RFC 4787
# that the behaviour decides differently from the reference, and every other
# row as the reference. Against Debian's stund and coturn, behind the plain
# router, the rows they can serve must grade as against the bundled server,
# and the rest must say why they could not be measured.
#
#   client 192.0.2.2 -- 192.0.2.1 router 198.51.100.1 -- 198.51.100.2 server
#                                        198.51.100.3/.4 (pools)  203.0.113.1 primary
#                                                                 203.0.113.2 alternate
#
# The server's side has no route back to 192.0.2.0/24: only the router's
# translation lets answers through.
#
# usage: report_test.sh BIN_DIR [KIND...]   (BIN_DIR holds qelc-probe and qelc-stun-server)
# REPORT_TEST_PREFIX (default qrep) starts the name of every namespace and
# interface the run creates; each run adds a tag of its own to it.
set -uo pipefail

bin=${1:?usage: report_test.sh BIN_DIR [KIND...]}
shift
probe=$bin/qelc-probe
server=$bin/qelc-stun-server
for f in "$probe" "$server"; do
  [ -x "$f" ] || { echo "report test: $f is missing; build the native targets first" >&2; exit 1; }
done
start_time=$(date +%s)

test_name="report test"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
needs ip nft ss stund turnserver python3 timeout
start_run "${REPORT_TEST_PREFIX:-qrep}" REPORT_TEST_PREFIX

# The grades behind the plain router, one code a row: M meets, N does not
# meet, U could not be measured; for the behaviours RFC 4787 describes
# without requiring them (port preservation, inbound refresh) P present or X
# not. The quick form leaves the mapping timer (REQ-5) and the refresh
# (REQ-6) unmeasured; so does the full form here, whose longest idle time
# (8 s) is far below both the router's timeout and 2 min. Behind the short
# timeout (3 s) the search finds the lifetime, so the refresh rows are
# measured too: Linux refreshes a mapping both ways. Without ICMP errors
# passed back (REQ-12b) there is none to test a mapping's survival with
# (REQ-12).
plain="REQ-1=M REQ-2=M REQ-3=M 4.2.1=P REQ-4=M REQ-5=U REQ-6=U REQ-6a=U REQ-8=N REQ-9=N REQ-10=M REQ-11=M REQ-12=M REQ-12b=M REQ-14=M"

# Per kind: its reference kind, the rows it changes from the reference's
# grades, and whether the report runs in its full form.
all_kinds=(plain shifted shifted-odd paired-pool arbitrary-pool alg no-icmp no-fragments short-timeout hairpin)
kind_row() {
  case $1 in
    plain)          echo "-|-|full" ;;
    shifted)        echo "plain|4.2.1=X|" ;;
    shifted-odd)    echo "shifted|REQ-4=N|" ;;
    paired-pool)    echo "plain|-|" ;;
    arbitrary-pool) echo "paired-pool|REQ-2=N|" ;;
    alg)            echo "plain|REQ-10=N|" ;;
    no-icmp)        echo "plain|REQ-12=U REQ-12b=U|" ;;
    no-fragments)   echo "plain|REQ-14=N|" ;;
    short-timeout)  echo "plain|REQ-5=N REQ-6=M REQ-6a=P|full" ;;
    hairpin)        echo "plain|REQ-9=M|" ;;
  esac
}
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=("${all_kinds[@]}")
for kind in "${kinds[@]}"; do
  [ -n "$(kind_row "$kind")" ] || { echo "report test: unknown kind $kind (kinds: ${all_kinds[*]})" >&2; exit 2; }
done

# A kind's expected grades: its reference's, with its own changes applied.
expected() {  # kind
  local reference changes full
  IFS='|' read -r reference changes full <<<"$(kind_row "$1")"
  local grades=$plain
  [ "$reference" = - ] || grades=$(expected "$reference")
  local change
  for change in $changes; do
    [ "$change" = - ] && continue
    grades=$(sed "s/\(^\| \)${change%%=*}=[A-Z]/\1$change/" <<<"$grades")
  done
  echo "$grades"
}

fail() { echo "report test FAILED ($kind): $*" | tee -a "$work/$kind.failed" >&2; }

# The shared network, plus a second client address (a second host on the
# same port, for port overloading) and the pools' two outside addresses.
build_kind_network() {  # index
  build_network "$1" || return 1
  ip -n "$ns_c" addr add 192.0.2.3/24 dev "$tag${1}ci"
  ip -n "$ns_r" addr add 198.51.100.3/24 dev "$wan_r"
  ip -n "$ns_r" addr add 198.51.100.4/24 dev "$wan_r"
}

# The report's port test binds 192.0.2.2:30000-30007 (--local, below the
# ephemeral ports of the other tests); the shifting kinds move exactly those.
# The socket of the second host on port 30000 keeps masquerade's choice.
port_map() {  # offset
  local p entries=
  for p in $(seq 30000 30007); do entries+="${entries:+, }$p : 198.51.100.1 . $((p + $1))"; done
  echo "oifname \"$wan_r\" ip saddr 192.0.2.2 udp sport 30000-30007 snat ip addr . port to udp sport map { $entries }"
}

# Linux source NAT keeps a socket's port, and so its parity, whenever it is
# free: the plain router is an endpoint-independent mapping with
# address-and-port-dependent filtering, no hairpinning, ICMP errors and
# fragments passed.
router_rules() {  # kind
  local masquerade="oifname \"$wan_r\" meta l4proto udp snat to 198.51.100.1"
  local outbound=$masquerade extra=
  case $1 in
    shifted) outbound="$(port_map 100); $masquerade" ;;
    shifted-odd) outbound="$(port_map 101); $masquerade" ;;
    # Two public addresses: one per host (persistent), or one per socket
    # whatever its host (by the local port's parity, so that both come up).
    paired-pool) outbound="oifname \"$wan_r\" meta l4proto udp snat to 198.51.100.3-198.51.100.4 persistent" ;;
    arbitrary-pool)
      outbound="oifname \"$wan_r\" meta l4proto udp snat ip to udp sport & 1 map { 0 : 198.51.100.3, 1 : 198.51.100.4 }" ;;
    # An ALG of the kind RFC 4787 warns of: in the bundled server's answers
    # with the magic cookie, the plain MAPPED-ADDRESS turned back into the
    # client's own address. Offsets in bits from the UDP header (8 bytes):
    # the cookie at byte 4 of STUN's, the address at byte 40 (the 20-byte
    # header, XOR-MAPPED-ADDRESS's 12, MAPPED-ADDRESS's type, length,
    # family and port).
    alg)
      local cookie="@th,96,32 0x2112a442" address="@th,384,32"
      extra="chain alg { type filter hook forward priority filter;"
      extra+=" iifname \"$wan_r\" udp sport 3478 $cookie $address set 0xc0000202 udp checksum set 0; }" ;;
    no-icmp) extra="chain drop_icmp { type filter hook forward priority filter; icmp type destination-unreachable drop; }" ;;
    # Ahead of connection tracking's reassembly (priority -400).
    no-fragments) extra="chain fragments { type filter hook prerouting priority -450; ip frag-off & 0x3fff != 0 drop; }" ;;
    # A datagram from inside to the public address goes back inside, to the
    # same port (the client is the only host), from the public address.
    hairpin)
      outbound="$masquerade; oifname \"$lan_r\" ct status dnat ip saddr 192.0.2.0/24 meta l4proto udp snat to 198.51.100.1"
      extra="chain reflect { type nat hook prerouting priority dstnat; iifname \"$lan_r\" ip daddr 198.51.100.1 meta l4proto udp dnat to 192.0.2.2; }" ;;
  esac
  printf 'table ip %s {\n  chain outbound { type nat hook postrouting priority srcnat; %s; }\n  %s\n}\n' \
    "${prefix}r" "$outbound" "$extra"
}

# Pythons reads the report: one code a row, as in $plain.
grades_of() {  # json
  python3 -c '
import json, sys
codes = {"meets": "M", "does not meet": "N", "could not be measured": "U"}
try:
    rows = json.loads(sys.argv[1])["rfc4787"]
except Exception:
    sys.exit(1)
out = []
for r in rows:
    code = codes.get(r["verdict"], "?")
    if r["verdict"] == "observed":
        code = "P" if r["measurement"].startswith(("preserved", "refreshes")) else "X"
    out.append(r["id"] + "=" + code)
print(" ".join(out))' "$1"
}

run_report() {  # label port full -> the JSON on stdout
  local args=(--report --json --local 192.0.2.2:30000)
  [ -n "$3" ] && args+=(--lifetime --lifetime-max 8)
  in_c timeout 40 "$probe" "${args[@]}" "203.0.113.1:$2"
}

check_report() {  # label port full expected [ROW:REASON, a reason the row must give]
  local out rc got t0=$(date +%s%N)
  out=$(run_report "$1" "$2" "$3"); rc=$?
  local ms=$((($(date +%s%N) - t0) / 1000000))
  got=$(grades_of "$out")
  echo "  report vs $1 (${3:-quick} form, $ms ms): exit $rc"
  echo "    got:      $got"
  echo "    expected: $4"
  [ $rc = 0 ] || { fail "report vs $1: exit $rc: $out"; return; }
  [ "$got" = "$4" ] || {
    python3 -c '
import json, sys
for r in json.loads(sys.argv[1])["rfc4787"]:
    print("    %-7s %-22s %s" % (r["id"], r["verdict"], r["measurement"]))' "$out"
    fail "report vs $1 grades $got, expected $4"
  }
  # The quick form takes about 5 s here; only a wait gone wrong takes three times that.
  [ -n "$3" ] || [ $ms -lt 15000 ] || fail "report vs $1: the quick form took $ms ms"
  if [ -n "${5:-}" ]; then
    local why
    why=$(python3 -c '
import json, sys
print(next(r["measurement"] for r in json.loads(sys.argv[1])["rfc4787"] if r["id"] == sys.argv[2]))' "$out" "${5%%:*}")
    echo "    ${5%%:*}: $why"
    [[ $why == *"${5#*:}"* ]] || fail "report vs $1: ${5%%:*} says \"$why\", not why (${5#*:})"
  fi
  echo "$got" >"$work/$kind.grades-$1"
}

start_server() {  # the bundled server, stund and coturn
  ip netns exec "$ns_s" "$server" 203.0.113.1:3478 --alternate 203.0.113.2:3479 --log "$work/$kind.server.log" \
    --lifetime 120000 >"$work/$kind.server.out" 2>&1 &
  ip netns exec "$ns_s" timeout 120 stund -h 203.0.113.1 -a 203.0.113.2 -p 3488 -o 3489 >"$work/$kind.stund.out" 2>&1 &
  ip netns exec "$ns_s" timeout 120 turnserver -n -S --no-cli --no-tls --no-dtls -m 1 -L 203.0.113.1 -L 203.0.113.2 \
    --log-file stdout --simple-log -p 3490 --alt-listening-port 3491 --pidfile "$work/$kind.coturn.pid" \
    >"$work/$kind.coturn.out" 2>&1 &
  local want=12 bound
  for _ in $(seq 1 100); do
    bound=$(in_s ss -Huln | awk '{print $4}' | sort -u | grep -cE '^203\.0\.113\.[12]:(3478|3479|3488|3489|3490|3491)$')
    # Each port once, whatever the bundled server's workers; and that server
    # says it listens once every worker runs.
    [ "$bound" -ge $want ] && grep -qs '^listening on ' "$work/$kind.server.out" && return 0
    sleep 0.1
  done
  echo "  servers not ready: $bound of $want sockets bound"
  return 1
}

# Behind each router stund and coturn too, in the quick form: as the bundled
# server, but for what they cannot serve and for the ALG, which rewrites only
# the bundled server's answers. stund leaves requests with PADDING
# unanswered, so the fragment row must not blame the router; coturn pads
# every answer past the MTU, so behind the router that drops fragments its
# answers are lost too, and the row cannot tell why.
peer_grades() {  # peer kind
  local grades
  grades=$(expected "$2" | sed 's/REQ-5=./REQ-5=U/; s/REQ-6=./REQ-6=U/; s/REQ-6a=./REQ-6a=U/')
  [ "$2" = alg ] && grades=$(sed 's/REQ-10=./REQ-10=M/' <<<"$grades")
  if [ "$1" = stund ] || [ "$2" = no-fragments ]; then grades=$(sed 's/REQ-14=./REQ-14=U/' <<<"$grades"); fi
  echo "$grades"
}

run_kind() {  # kind index
  kind=$1
  local reference changes full
  IFS='|' read -r reference changes full <<<"$(kind_row "$kind")"
  if [ "$reference" = - ]; then echo "  the reference"; else echo "  differs from $reference in: $changes"; fi
  build_kind_network "$2" || { fail "cannot build the network"; return; }
  router_rules "$kind" | in_r nft -f - || { fail "nftables rules"; return; }
  if [ "$kind" = short-timeout ]; then
    in_r sysctl -qw net.netfilter.nf_conntrack_udp_timeout=3 net.netfilter.nf_conntrack_udp_timeout_stream=3 ||
      { fail "conntrack timeouts"; return; }
  fi
  # Three reports one after the other each draw a few port unreachables
  # from the server's host: no rate limit may eat one.
  in_s sysctl -qw net.ipv4.icmp_ratelimit=0
  start_server || { fail "the servers did not start"; return; }
  # The second host's socket on the first port gets a port of its own.
  check_report qelc-stun-server 3478 "$full" "$(expected "$kind")" "REQ-3:on another local address"
  check_report stund 3488 "" "$(peer_grades stund "$kind")" "REQ-14:the server does not support PADDING"
  if [ "$kind" = no-fragments ]; then
    check_report coturn 3490 "" "$(peer_grades coturn "$kind")" "REQ-14:pads every answer past the MTU"
  else
    check_report coturn 3490 "" "$(peer_grades coturn "$kind")" "REQ-14:fragmented too"
  fi
}

index=0
jobs=()
for kind in "${kinds[@]}"; do
  index=$((index + 1))
  ( trap - EXIT; run_kind "$kind" "$index" ) >"$work/$kind.log" 2>&1 &
  jobs+=($!)
done
for job in "${jobs[@]}"; do wait "$job"; done

failures=0
for kind in "${kinds[@]}"; do
  echo "=== $kind"
  cat "$work/$kind.log"
  [ -f "$work/$kind.failed" ] && failures=$((failures + $(wc -l <"$work/$kind.failed")))
done
echo "report test took $(($(date +%s) - start_time)) s for ${#kinds[@]} kinds"
[ $failures = 0 ] || { echo "report test FAILED: $failures check(s)" >&2; exit 1; }
echo "report test passed: ${kinds[*]}"
