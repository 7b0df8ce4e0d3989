#!/bin/bash
# Builds one router per NAT kind out of network namespaces and nftables, all
# kinds at once, each in namespaces of its own, and checks behind each:
#   - the mapping the shipped library reports (through the probe) is the
#     router's outside address and port, the one the server saw;
#   - `qelc-probe --nat` names the kind that was built, against the bundled
#     server, Debian's stund and coturn (with classic answers and without);
#   - Debian's `stun` client names it against the bundled server and stund,
#     and coturn's `turnutils_natdiscovery -m -f` against coturn where it
#     gives a verdict (peers that prove the router itself);
#   - `qelc-probe --hairpin` says whether the router hairpins;
#   - behind routers whose UDP connection tracking timeout is set to a known
#     value, `qelc-probe --lifetime` finds it, through each server;
#   - against a server that answers no request carrying CHANGE-REQUEST and one
#     that answers after 1.2 s, --nat claims nothing the missing answers would
#     have decided, and never "UDP blocked";
#   - behind a dead alternate address, or a router that loses a share of all
#     datagrams (the loss kinds, several runs each) or gives each flow one of
#     four ports, no verdict is wrong: each is right or withheld (unknown),
#     and the counts are shown.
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
#        firewall blocked hairpin lifetime-8 lifetime-20 address-dependent-open
#        dead-alternate-open dead-alternate-full-cone tiny-pool, and lossN-KIND
#        for N % loss in the router and a textbook KIND (open full-cone
#        restricted port-restricted symmetric), e.g. loss30-full-cone
# NAT_LOSS_RUNS (default 3): the runs per server of each loss kind.
# NAT_TEST_PREFIX (default qnat) starts the name of every namespace and
# interface the run creates; each run adds a tag of its own to it.
set -uo pipefail

bin=${1:?usage: nat_test.sh BIN_DIR [KIND...]}
shift
all_kinds=(open full-cone restricted port-restricted address-dependent symmetric firewall blocked hairpin
           lifetime-8 lifetime-20 address-dependent-open dead-alternate-open dead-alternate-full-cone tiny-pool
           loss30-open loss30-full-cone loss30-restricted loss30-port-restricted loss30-symmetric)
loss_runs=${NAT_LOSS_RUNS:-3}
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=("${all_kinds[@]}")
probe=$bin/qelc-probe
server=$bin/qelc-stun-server
for f in "$probe" "$server"; do
  [ -x "$f" ] || { echo "nat test: $f is missing; build the native targets first" >&2; exit 1; }
done
start_time=$(date +%s)

test_name="nat test"
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
needs ip nft ss stun stund turnserver turnutils_natdiscovery python3 timeout
start_run "${NAT_TEST_PREFIX:-qnat}" NAT_TEST_PREFIX

# Per kind: what --nat must say (type, mapping, filtering), Debian's stun
# client's code (its exit status carries the verdict in bits 1-3; "-" where
# its classic tests cannot tell the kind and natdiscovery's may not either),
# the public address the library must report, what --hairpin must say, and
# the UDP connection tracking timeout set on the router (lifetime kinds only).
expect() {
  case $1 in
    loss[0-9]*-*)      expect "${1#loss*-}" ;;
    open)              echo "open internet|endpoint-independent|endpoint-independent|0|192.0.2.2|null|" ;;
    full-cone)         echo "full cone|endpoint-independent|endpoint-independent|2|198.51.100.1|false|" ;;
    restricted)        echo "restricted cone|endpoint-independent|address-dependent|4|198.51.100.1|false|" ;;
    port-restricted)   echo "port-restricted cone|endpoint-independent|address-and-port-dependent|6|198.51.100.1|false|" ;;
    symmetric)         echo "symmetric|address-and-port-dependent|address-and-port-dependent|8|198.51.100.1|false|" ;;
    address-dependent) echo "symmetric|address-dependent|address-and-port-dependent|8|198.51.100.1|false|" ;;
    firewall)          echo "symmetric UDP firewall|endpoint-independent|address-and-port-dependent|10|192.0.2.2|null|" ;;
    blocked)           echo "UDP blocked|unknown|unknown|12||null|" ;;
    hairpin)           echo "port-restricted cone|endpoint-independent|address-and-port-dependent|6|198.51.100.1|true|" ;;
    lifetime-8)        echo "port-restricted cone|endpoint-independent|address-and-port-dependent|6|198.51.100.1|false|8" ;;
    lifetime-20)       echo "port-restricted cone|endpoint-independent|address-and-port-dependent|6|198.51.100.1|false|20" ;;
    # The classic tests stop at the answer from the alternate, which this
    # router lets in: Debian's stun calls it a full cone.
    address-dependent-open) echo "symmetric|address-dependent|endpoint-independent|-|198.51.100.1|false|" ;;
    dead-alternate-open) echo "unknown|endpoint-independent|unknown|-|192.0.2.2|null|" ;;
    dead-alternate-full-cone) echo "unknown|unknown|unknown|-|198.51.100.1|false|" ;;
    tiny-pool)         echo "symmetric|address-and-port-dependent|address-and-port-dependent|-|198.51.100.1|false|" ;;
  esac
}
# The kinds whose verdicts are counted over several runs (right, withheld or
# wrong) rather than checked once, and the loss each adds in the router.
counted() { case $1 in loss[0-9]*-*|tiny-pool) return 0 ;; esac; return 1; }
loss_of() { case $1 in loss[0-9]*-*) local n=${1#loss}; echo "${n%%-*}" ;; *) echo 0 ;; esac; }
for kind in "${kinds[@]}"; do
  [ -n "$(expect "$kind")" ] || { echo "nat test: unknown kind $kind (kinds: ${all_kinds[*]})" >&2; exit 2; }
  case $kind in loss*-*) case ${kind#loss*-} in open|full-cone|restricted|port-restricted|symmetric) ;;
    *) echo "nat test: $kind: loss kinds take a textbook kind" >&2; exit 2 ;; esac ;; esac
done

stun_names=([0]="open internet" [2]="full cone" [4]="restricted cone" [6]="port-restricted cone"
            [8]="symmetric" [10]="symmetric UDP firewall" [12]="UDP blocked")

# The servers in every server namespace: name, port (the alternate port is
# the next one), and the tests --nat must choose: the classic ones wherever
# classic requests are answered, RFC 5780's against coturn without classic
# answers. coturn runs twice, with classic answers and without. The bundled
# server also runs in two more ways: answering no request that carries
# CHANGE-REQUEST (after the classic tests, RFC 5780's are tried, which need
# it too), and answering every request 1.2 s late.
servers=("qelc-stun-server:3478:classic" "stund:3488:classic" "coturn:3490:classic" "coturn-newer:3492:rfc5780"
         "bare-only:3480:rfc5780" "slow:3482:classic")
# The loss kinds ask the bundled server and coturn in its newer format only.
loss_servers=("qelc-stun-server:3478" "coturn-newer:3492")

# Everything below runs inside one kind's job.

fail() {
  if [ -n "${first_try:-}" ]; then
    first_try_failed=1
    echo "  (first try) $*"
    return
  fi
  echo "nat test FAILED ($kind): $*" | tee -a "$work/$kind.failed" >&2
}

# The cones learn each binding by its outside port, and a learned binding
# keeps its first inside socket until it times out: when the router gives an
# outside port that an earlier socket of the run had to a new socket (it may,
# for another destination), the unasked-for answers to the new one go to the
# old one. A real cone never does that, so a check that fails there runs once
# more, on new sockets and so most likely on new ports; a fault of the probe
# fails both times. Masquerade has a like chance: a new socket whose port an
# earlier flow to the same server still holds outside gets another outside
# port toward that server only, and the probe then rightly withholds the
# mapping as unstable; so in every kind a failed check runs once more.
check() {  # check function and its arguments
  first_try_failed=
  first_try=1 "$@"
  [ -n "$first_try_failed" ] || return 0
  echo "  once more: a learned binding, or a port an earlier flow holds, may have met this socket"
  "$@"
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
  local table=${prefix}nat loss
  loss=$(loss_of "$1")
  # Loss, in both directions, before anything else sees the datagram.
  [ "$loss" = 0 ] || printf 'table ip %sloss {\n  chain forward { type filter hook forward priority filter - 10; numgen random mod 100 < %s drop; }\n}\n' "$prefix" "$loss"
  local snat="oifname \"$wan_r\" meta l4proto udp masquerade to :40000-49999"
  local drop_rest="chain to_router { type filter hook input priority filter; iifname \"$wan_r\" meta l4proto udp drop; }"
  # Learned after source NAT (srcnat + 1), where the packet carries its
  # outside port and the connection its inside address and port. Only the
  # connection's own direction names the inside host as its source.
  local learn_binding="ct direction original update @binding { udp sport : ct original ip saddr . ct original proto-src }"
  local binding_map="map binding { typeof udp dport : ip daddr . udp dport; flags dynamic,timeout; timeout 2m; }"
  # A new port per destination address, the same one for every port there:
  # each server address gets its own half of the range, and inside a half
  # Linux reuses the binding it made first.
  local by_address="chain outbound {
    type nat hook postrouting priority srcnat;
    oifname \"$wan_r\" ip daddr 203.0.113.1 meta l4proto udp snat to 198.51.100.1:40000-44999
    oifname \"$wan_r\" meta l4proto udp snat to 198.51.100.1:45000-49999
  }"
  case ${1#loss*-} in
    open|dead-alternate-open)
      echo "table ip $table { }" ;;
    full-cone|dead-alternate-full-cone)
      cat <<NFT
table ip $table {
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
table ip $table {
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
    port-restricted|lifetime-*)
      # Plain masquerade: a datagram from inside to the public address ends
      # at the router, so it does not hairpin either.
      cat <<NFT
table ip $table {
  chain outbound { type nat hook postrouting priority srcnat; $snat; }
  $drop_rest
}
NFT
      ;;
    hairpin)
      # The port-restricted cone, plus a reflection: a datagram from inside to
      # a public mapping goes to the inside socket that owns it, from the
      # public address (the client's own address as source would be dropped
      # as a martian by the client).
      cat <<NFT
table ip $table {
  $binding_map
  chain learn { type filter hook postrouting priority srcnat + 1; oifname "$wan_r" meta l4proto udp $learn_binding; }
  chain reflect {
    type nat hook prerouting priority dstnat;
    iifname "$lan_r" ip daddr 198.51.100.1 meta l4proto udp dnat ip addr . port to udp dport map @binding
  }
  chain outbound {
    type nat hook postrouting priority srcnat;
    $snat
    oifname "$lan_r" ct status dnat ip saddr 192.0.2.0/24 meta l4proto udp snat to 198.51.100.1
  }
  $drop_rest
}
NFT
      ;;
    symmetric)
      # Should the random port repeat for the second destination (one in ten
      # thousand), the router would pass for endpoint-independent once.
      cat <<NFT
table ip $table {
  chain outbound { type nat hook postrouting priority srcnat; $snat random; }
  $drop_rest
}
NFT
      ;;
    address-dependent)
      cat <<NFT
table ip $table {
  $by_address
  $drop_rest
}
NFT
      ;;
    address-dependent-open)
      # The address-dependent mapping, behind the full cone's filter: every
      # answer to a learned binding passes.
      cat <<NFT
table ip $table {
  $binding_map
  chain learn { type filter hook postrouting priority srcnat + 1; oifname "$wan_r" meta l4proto udp $learn_binding; }
  chain inbound { type nat hook prerouting priority dstnat; iifname "$wan_r" meta l4proto udp dnat ip addr . port to udp dport map @binding; }
  $by_address
  $drop_rest
}
NFT
      ;;
    tiny-pool)
      # Each flow one of four ports, at random: mappings look alike by chance.
      cat <<NFT
table ip $table {
  chain outbound { type nat hook postrouting priority srcnat; oifname "$wan_r" meta l4proto udp masquerade to :40000-40003 random; }
  $drop_rest
}
NFT
      ;;
    firewall)
      cat <<NFT
table ip $table {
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
table ip $table {
  chain forward { type filter hook forward priority filter; meta l4proto udp drop; }
}
NFT
      ;;
  esac
}

# Servers start without a function around the background command (ip netns
# exec replaces itself with the command), so that $! is the server itself;
# each pid goes to a file the clean-up reads.
listening() {  # output files of bundled servers: each has said that it listens
  local f
  for f in "$@"; do grep -qs '^listening on ' "$f" || return 1; done
}

start_servers() {
  local pids=$work/$kind.pids life=$((150 + 15 * loss_runs))  # s: a stop for servers a hung run leaves
  ip netns exec "$ns_s" "$server" 203.0.113.1:3478 --alternate 203.0.113.2:3479 --log "$work/$kind.server.log" \
    --lifetime ${life}000 >"$work/$kind.server.out" 2>&1 &
  echo $! >>"$pids"
  ip netns exec "$ns_s" timeout $life stund -h 203.0.113.1 -a 203.0.113.2 -p 3488 -o 3489 >"$work/$kind.stund.out" 2>&1 &
  echo $! >>"$pids"
  local coturn=(timeout $life turnserver -n -S --no-cli --no-tls --no-dtls -m 1 -L 203.0.113.1 -L 203.0.113.2
                --log-file stdout --simple-log)
  ip netns exec "$ns_s" "${coturn[@]}" -p 3490 --alt-listening-port 3491 --pidfile "$work/$kind.coturn.pid" \
    >"$work/$kind.coturn.out" 2>&1 &
  echo $! >>"$pids"
  ip netns exec "$ns_s" "${coturn[@]}" -p 3492 --alt-listening-port 3493 --pidfile "$work/$kind.coturn-newer.pid" \
    --no-stun-backward-compatibility >"$work/$kind.coturn-newer.out" 2>&1 &
  echo $! >>"$pids"
  ip netns exec "$ns_s" "$server" 203.0.113.1:3480 --alternate 203.0.113.2:3481 --style bare-only --quiet \
    --lifetime ${life}000 >"$work/$kind.bare-only.out" 2>&1 &
  echo $! >>"$pids"
  ip netns exec "$ns_s" "$server" 203.0.113.1:3482 --alternate 203.0.113.2:3483 --delay 1200 --quiet \
    --lifetime ${life}000 >"$work/$kind.slow.out" 2>&1 &
  echo $! >>"$pids"
  # Ready when every port is bound on both addresses (each counted once: a
  # bundled server's workers bind it once each) and each bundled server has
  # said it listens, which it says once every worker runs.
  local bound
  for _ in $(seq 1 100); do
    bound=$(in_s ss -Huln | awk '{print $4}' | sort -u | grep -cE '^203\.0\.113\.[12]:(347[89]|348[0-9]|349[0-3])$')
    [ "$bound" -ge 24 ] && listening "$work/$kind".{server,bare-only,slow}.out && return 0
    sleep 0.1
  done
  echo "  servers not ready: $bound of 24 sockets bound"
  cat "$work/$kind".*.out
  return 1
}

json_field() {  # json, dotted path -> value (empty when absent, "null" when null)
  python3 -c '
import json, sys
try:
    v = json.loads(sys.argv[1])
    for k in sys.argv[2].split("."):
        v = v[k] if isinstance(v, dict) and k in v else ""
except Exception:
    v = ""
print(json.dumps(v) if v is None or isinstance(v, (bool, list)) else v)' "$1" "$2"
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

check_stun_client() {  # label port expected_code -> verdict on stdout's last line
  local label=$1 port=$2 want=$3 out rc
  out=$(in_c timeout 20 stun "203.0.113.1:$port" 2>&1); rc=$?
  local text code=$((rc & 0x0e))
  text=$(sed -n 's/^Primary: *//p' <<<"$out" | tr -d '\t')
  echo "  stun vs $label: exit $rc, \"$text\""
  [ $rc -lt 32 ] && [ "$code" = "$want" ] || fail "stun vs $label: \"$text\" (exit $rc), expected ${stun_names[$want]}"
  # Bit 4 is its hairpin test: set when nothing came back through the NAT.
  case $want_hairpin in
    true) [ $((rc & 16)) = 0 ] || fail "stun vs $label: no hairpin, but the router reflects" ;;
    false) [ $((rc & 16)) = 16 ] || fail "stun vs $label: hairpin, but the router does not reflect" ;;
  esac
  echo "${stun_names[$code]:-exit $rc}" >"$work/$kind.stun-$label"
}

check_discovery() {  # label port method
  local label=$1 port=$2 want_method=$3 out rc want_rc=0
  local want_type=$want_type want_mapping=$want_mapping want_filtering=$want_filtering
  if [ "$label" = bare-only ] && [ "$want_type" != "UDP blocked" ]; then
    # No filtering test is answered: the filtering stays unknown, and so does
    # every type that needs it.
    want_filtering=unknown
    [ "$want_type" = symmetric ] || want_type=unknown
  fi
  out=$(in_c timeout 40 "$probe" --nat --json "203.0.113.1:$port"); rc=$?
  echo "  probe --nat vs $label: exit $rc $out"
  # No answer to the first test is a failed request; any other verdict is not.
  [ "$want_type" = "UDP blocked" ] && want_rc=1
  [ $rc = $want_rc ] || fail "probe --nat vs $label: exit $rc, expected $want_rc"
  local type mapping filtering method
  type=$(json_field "$out" nat.type)
  method=$(json_field "$out" nat.method)
  # No method when nothing answered.
  [ "$want_type" = "UDP blocked" ] && want_method=null
  [ "$method" = "$want_method" ] || fail "probe --nat vs $label: method \"$method\", expected $want_method"
  mapping=$(json_field "$out" nat.mapping)
  filtering=$(json_field "$out" nat.filtering)
  [ "$type" = "$want_type" ] || fail "probe --nat vs $label says \"$type\", expected \"$want_type\""
  [ "$mapping" = "$want_mapping" ] || fail "probe --nat vs $label: mapping \"$mapping\", expected \"$want_mapping\""
  [ "$filtering" = "$want_filtering" ] ||
    fail "probe --nat vs $label: filtering \"$filtering\", expected \"$want_filtering\""
  echo "${type:-none}${method:+ ($method)}" >"$work/$kind.nat-$label"
}

# coturn's own discovery, where it reaches a verdict: the router is what it
# was built to be. Its words are RFC 4787's, as ours are.
check_natdiscovery() {
  local out mapping filtering
  out=$(in_c timeout 30 turnutils_natdiscovery -m -f -p 3490 203.0.113.1 2>&1)
  mapping=$(sed -n 's/^NAT with \(.*\) Mapping!$/\1/p' <<<"$out" | tr 'A-Z ' 'a-z-' | head -1)
  filtering=$(sed -n 's/^NAT with \(.*\) Filtering!$/\1/p' <<<"$out" | tr 'A-Z ' 'a-z-' | head -1)
  echo "  natdiscovery -m -f vs coturn: mapping ${mapping:-no verdict}, filtering ${filtering:-no verdict}"
  [ -z "$mapping" ] || [ "$mapping" = "$want_mapping" ] ||
    fail "natdiscovery: mapping $mapping, but the router was built $want_mapping"
  [ -z "$filtering" ] || [ "$filtering" = "$want_filtering" ] ||
    fail "natdiscovery: filtering $filtering, but the router was built $want_filtering"
  echo "${mapping:-none}/${filtering:-none}" >"$work/$kind.natdiscovery"
}

check_hairpin() {
  local out rc got
  out=$(in_c timeout 20 "$probe" --hairpin --json 203.0.113.1:3478); rc=$?
  echo "  probe --hairpin: exit $rc $out"
  got=$(json_field "$out" nat.hairpinning)
  [ "$got" = "$want_hairpin" ] || fail "probe --hairpin says \"$got\", expected $want_hairpin"
  echo "$got" >"$work/$kind.hairpin"
}

# The figure is the longest idle time a mapping survived: it must lie just
# under the set timeout, and the bracket must hold the timeout.
check_lifetime() {  # label port
  local label=$1 port=$2 out rc figure bracket
  out=$(in_c timeout 60 "$probe" --lifetime --lifetime-max 40 --json "203.0.113.1:$port"); rc=$?
  figure=$(json_field "$out" nat.binding_lifetime_s)
  bracket=$(json_field "$out" nat.binding_lifetime_bracket)
  echo "  probe --lifetime vs $label: exit $rc, lifetime $figure s, bracket $bracket (set: $want_timeout s)"
  [ $rc = 0 ] || { fail "probe --lifetime vs $label: exit $rc: $out"; return; }
  python3 - "$want_timeout" "$figure" "$bracket" <<'PY' || fail "probe --lifetime vs $label: $figure s, bracket $bracket, for a timeout of $want_timeout s"
import json, sys
timeout, figure, bracket = float(sys.argv[1]), float(sys.argv[2]), json.loads(sys.argv[3])
slack = 0.1  # the router's timer and our clock are read apart
low, high = bracket
sys.exit(0 if timeout - max(1.5, 0.1 * timeout) <= figure <= timeout + slack
         and low - slack <= timeout <= high + slack else 1)
PY
  echo "$figure s in $bracket" >"$work/$kind.lifetime-$label"
}

# One verdict of a counted kind: right, withheld (each part right or
# unknown) or wrong; a wrong one fails the test.
count_verdict() {  # label json
  local label=$1 out=$2 type mapping filtering verdict=wrong part got
  type=$(json_field "$out" nat.type)
  mapping=$(json_field "$out" nat.mapping)
  filtering=$(json_field "$out" nat.filtering)
  if [ "$type|$mapping|$filtering" = "$want_type|$want_mapping|$want_filtering" ]; then
    verdict=right
  else
    verdict=withheld
    for part in "$type|$want_type" "$mapping|$want_mapping" "$filtering|$want_filtering"; do
      got=${part%%|*}
      [ "$got" = unknown ] || [ "$got" = "${part#*|}" ] || verdict=wrong
    done
  fi
  echo "  probe --nat vs $label: $verdict: $type / $mapping / $filtering$( [ $verdict = right ] || echo ": $(json_field "$out" nat.note)")"
  [ $verdict = wrong ] && echo "  $out"
  [ $verdict = wrong ] && fail "probe --nat vs $label says \"$type / $mapping / $filtering\", the router is \"$want_type / $want_mapping / $want_filtering\""
  echo "$verdict" >>"$work/$kind.count-$label"
}

# Rounds of --nat against each server at once; between rounds the cones
# forget what they learned, so that a port a closed socket had cannot carry
# the next run's answers to it.
run_counted() {
  local rounds=$loss_runs entry round jobs out
  [ "$kind" = tiny-pool ] && rounds=1  # four flows per destination fill its pool
  for ((round = 1; round <= rounds; round++)); do
    in_r nft flush map ip "${prefix}nat" binding 2>/dev/null
    in_r nft flush set ip "${prefix}nat" peers 2>/dev/null
    jobs=()
    for entry in "${loss_servers[@]}"; do
      ( out=$(in_c timeout 60 "$probe" --nat --json "203.0.113.1:${entry##*:}")
        count_verdict "${entry%%:*}" "$out" ) >"$work/$kind.out-count-${entry%%:*}-$round" 2>&1 &
      jobs+=($!)
    done
    wait "${jobs[@]}"
  done
  cat "$work/$kind".out-count-*
}

run_kind() {  # kind index
  kind=$1
  IFS='|' read -r want_type want_mapping want_filtering want_code want_address want_hairpin want_timeout \
    <<<"$(expect "$kind")"
  if ! build_network "$2"; then
    fail "cannot build the network"
    return
  fi
  case ${kind#loss*-} in open|firewall|dead-alternate-open) ip -n "$ns_s" route add 192.0.2.0/24 via 198.51.100.1 ;; esac
  router_rules "$kind" | in_r nft -f - || { fail "nftables rules"; return; }
  case $kind in
    dead-alternate-*)
      # Nothing reaches the alternate address or leaves it.
      in_s nft -f - <<NFT || { fail "nftables rules of the server"; return; }
table ip ${prefix}dead {
  chain in { type filter hook input priority filter; ip daddr 203.0.113.2 drop; }
  chain out { type filter hook output priority filter; ip saddr 203.0.113.2 drop; }
}
NFT
      ;;
  esac
  if [ -n "$want_timeout" ]; then
    # Per namespace: only this router's connections time out early.
    in_r sysctl -qw net.netfilter.nf_conntrack_udp_timeout="$want_timeout" \
      net.netfilter.nf_conntrack_udp_timeout_stream="$want_timeout" || { fail "conntrack timeouts"; return; }
  fi
  start_servers || { fail "the servers did not start"; return; }
  if counted "$kind"; then
    run_counted
    return
  fi

  check_mapping "$want_address"
  if [ "$want_code" != - ]; then
    check check_stun_client stund 3488 "$want_code"
    check check_stun_client qelc-stun-server 3478 "$want_code"
  fi
  # The rest at once: each uses sockets of its own.
  local entry jobs=()
  local name port method
  for entry in "${servers[@]}"; do
    IFS=: read -r name port method <<<"$entry"
    check check_discovery "$name" "$port" "$method" >"$work/$kind.out-nat-$name" 2>&1 &
    jobs+=($!)
  done
  case $kind in
    dead-alternate-*) ;;  # its own tests would need the alternate too
    *) check check_natdiscovery >"$work/$kind.out-natdiscovery" 2>&1 &
       jobs+=($!) ;;
  esac
  check check_hairpin >"$work/$kind.out-hairpin" 2>&1 &
  jobs+=($!)
  if [ -n "$want_timeout" ]; then
    for entry in qelc-stun-server:3478 stund:3488 coturn-newer:3492; do
      check_lifetime "${entry%%:*}" "${entry##*:}" >"$work/$kind.out-lifetime-${entry%%:*}" 2>&1 &
      jobs+=($!)
    done
  fi
  wait "${jobs[@]}"
  cat "$work/$kind".out-*
}

# Every kind in namespaces of its own, all at once; the output comes in order.
index=0
kind_jobs=()
for kind in "${kinds[@]}"; do
  index=$((index + 1))
  ( trap - EXIT; run_kind "$kind" "$index" ) >"$work/$kind.log" 2>&1 &
  kind_jobs+=($!)
done
status_of_kinds=0
for job in "${kind_jobs[@]}"; do wait "$job" || status_of_kinds=1; done

field() { cat "$work/$kind.$1" 2>/dev/null || echo "-"; }
tally() {  # label -> right / withheld / wrong
  local f=$work/$kind.count-$1
  [ -f "$f" ] || { echo "- | - | -"; return; }
  echo "$(grep -c '^right$' "$f") | $(grep -c '^withheld$' "$f") | $(grep -c '^wrong$' "$f")"
}
summary=("| kind built | qelc-probe --nat vs qelc-stun-server / stund / coturn / coturn, newer format only / bundled, bare requests only / bundled, 1.2 s late | natdiscovery vs coturn (mapping/filtering) | stun vs qelc-stun-server / stund | --hairpin | --lifetime (bundled; stund; coturn newer format only) |"
         "|---|---|---|---|---|---|")
counts=("| kind built | server | right | withheld | wrong |" "|---|---|---|---|---|")
failures=0
for kind in "${kinds[@]}"; do
  echo "=== $kind"
  cat "$work/$kind.log"
  [ -f "$work/$kind.failed" ] && failures=$((failures + $(wc -l <"$work/$kind.failed")))
  if counted "$kind"; then
    for entry in "${loss_servers[@]}"; do counts+=("| $kind | ${entry%%:*} | $(tally "${entry%%:*}") |"); done
    continue
  fi
  lifetime="-"
  [ -f "$work/$kind.lifetime-qelc-stun-server" ] || [ -f "$work/$kind.lifetime-stund" ] &&
    lifetime="$(field lifetime-qelc-stun-server); $(field lifetime-stund); $(field lifetime-coturn-newer)"
  summary+=("| $kind | $(field nat-qelc-stun-server) / $(field nat-stund) / $(field nat-coturn) / $(field nat-coturn-newer) / $(field nat-bare-only) / $(field nat-slow) | $(field natdiscovery) | $(field stun-qelc-stun-server) / $(field stun-stund) | $(field hairpin) | $lifetime |")
done

[ ${#summary[@]} -gt 2 ] && printf '%s\n' "${summary[@]}"
[ ${#counts[@]} -gt 2 ] && printf '%s\n' "${counts[@]}"
echo "nat test took $(($(date +%s) - start_time)) s for ${#kinds[@]} kinds"
[ $failures = 0 ] && [ $status_of_kinds = 0 ] || { echo "nat test FAILED: $failures check(s)" >&2; exit 1; }
echo "nat test passed: ${kinds[*]}"
