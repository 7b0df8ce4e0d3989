#!/bin/bash
# The probe against the bundled server in each answer style that servers in
# the wild use, checking what its diagnosis says; the server's raw behaviour;
# Debian's peer clients (stun, turnutils_stunclient) against the server; and
# the probe against Debian's stund, whose classic answers carry 0x0020.
# Loopback only: 127.0.0.2 is the alternate address.
#
# usage: interop_test.sh BIN_DIR SOURCE_DIR
# With QELC_INTEROP_WINE set (tests/interop/windows_interop.sh), the probe is
# the Windows one under Wine and the server the Linux one: Wine binds an
# address the host does not have, and the server is checked by the native run.
set -uo pipefail
wine=${QELC_INTEROP_WINE:-}

bin=${1:?usage: interop_test.sh BIN_DIR SOURCE_DIR}
src=${2:?usage: interop_test.sh BIN_DIR SOURCE_DIR}
probe=$bin/qelc-probe
server=$bin/qelc-stun-server
for f in "$probe" "$server"; do
  [ -x "$f" ] || { echo "interop test: $f is missing; build the native targets first" >&2; exit 1; }
done
command -v python3 >/dev/null || { echo "interop test: python3 is missing" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

failed=0
pass() { echo "ok   $*"; }
fail() { echo "FAIL $*"; failed=1; }

# Starts a server with the given options on a free port; sets $port.
n=0
start_server() {
  n=$((n + 1))
  rm -f "$work/port$n"
  "$server" 127.0.0.1:0 --port-file "$work/port$n" --log "$work/server$n.log" --lifetime 120000 "$@" \
    >"$work/server$n.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 200); do [ -s "$work/port$n" ] && break; sleep 0.02; done
  [ -s "$work/port$n" ] || { cat "$work/server$n.out"; echo "interop test: server did not start" >&2; exit 1; }
  port=$(cat "$work/port$n")
}

# field JSON EXPRESSION: evaluates a Python expression over the object d.
field() { python3 -c 'import json,sys; d=json.loads(sys.argv[1]); print(eval(sys.argv[2]))' "$1" "$2" 2>/dev/null; }

# expect NAME JSON EXPRESSION WANTED
expect() {
  local got
  got=$(field "$2" "$3")
  if [ "$got" = "$4" ]; then pass "$1: $3 = $4"; else fail "$1: $3 = '$got', expected '$4' in $2"; fi
}

echo "== the probe against each answer style"
start_server --alternate 127.0.0.2
out=$("$probe" --json --timeout 3000 127.0.0.1:$port); rc=$?
expect classic "$out" 'd["ok"]' True
[ $rc -eq 0 ] && pass "classic: exit 0" || fail "classic: exit $rc"

# The styles a classic client cannot use: the library's request gives up
# after --timeout, then the diagnosis names the reason.
while read -r style verdict problem attribute name newer; do
  start_server --style "$style"
  start=$(date +%s%N)
  out=$("$probe" --json --timeout 800 127.0.0.1:$port); rc=$?
  elapsed=$(( ($(date +%s%N) - start) / 1000000 ))
  [ $rc -eq 1 ] && pass "$style: exit 1" || fail "$style: exit $rc"
  # Generous: the library alone would take 9.5 s.
  [ "$elapsed" -lt 6000 ] && pass "$style: --timeout ended the request (${elapsed} ms in all)" ||
    fail "$style: took ${elapsed} ms despite --timeout 800"
  expect "$style" "$out" 'd["name"]' QELC_ERROR_INTERRUPTED
  expect "$style" "$out" 'd["timed_out"]' True
  expect "$style" "$out" 'd["diagnosis"]["verdict"]' "$verdict"
  expect "$style" "$out" 'd["diagnosis"]["classic"].get("problem", "-")' "$problem"
  expect "$style" "$out" 'd["diagnosis"]["classic"].get("attribute", "-")' "$attribute"
  expect "$style" "$out" 'd["diagnosis"]["classic"].get("attribute_name", "-")' "$name"
  expect "$style" "$out" 'd["diagnosis"]["newer"]["usable"]' "$newer"
done <<'CASES'
xor-extra classic-answer-refused unknown-attribute 0x0020 XOR-MAPPED-ADDRESS True
padded-software classic-answer-refused padded-attribute 0x8022 SOFTWARE True
cookie-only cookie-only - - - True
CASES

start_server --script silent
silent=$port
out=$("$probe" --json --timeout 500 127.0.0.1:$silent)
expect silent "$out" 'd["diagnosis"]["verdict"]' no-answer
expect silent "$out" 'd["diagnosis"]["classic"]["answered"]' False

start_server --style xor-extra
text=$("$probe" --timeout 500 127.0.0.1:$port)
if grep -q '^diagnosis: .*0x0020 XOR-MAPPED-ADDRESS' <<<"$text" && grep -q '^try: ' <<<"$text"; then
  pass "text output carries the diagnosis and what to try"
else
  fail "text output: $text"
fi

echo "== several servers, the command line"
start_server
out=$("$probe" --json --timeout 500 127.0.0.1:$silent 127.0.0.1:$port)
expect servers "$out" 'd["ok"]' True
expect servers "$out" 'd["server_port"]' "$port"
expect servers "$out" '[a["ok"] for a in d["attempts"]]' '[False, True]'
out=$("$probe" --json 127.0.0.1 $port)
expect "SERVER PORT form" "$out" 'd["server_port"]' "$port"
while IFS='|' read -r args want; do
  [ -n "$wine" ] && [[ $args == --local* ]] && continue
  out=$("$probe" --json $args 2>/dev/null); rc=$?
  [ $rc -eq 2 ] && pass "'$args': exit 2" || fail "'$args': exit $rc"
  expect "'$args'" "$out" "d['problem'] + ': ' + d['message']" "$want"
done <<'CASES'
--nosuch|usage: unknown option: --nosuch
[::1]:3478|usage: IPv6 servers are not supported (IPv4 only): [::1]:3478
fe80::1|usage: IPv6 servers are not supported (IPv4 only): fe80::1
127.0.0.1:99999|usage: bad port in 127.0.0.1:99999
3478|usage: port 3478 without a server
127.0.0.1:3478 3479|usage: unexpected port 3479: 127.0.0.1 has one
127.0.0.1 3478 3479|usage: unexpected port 3479: 127.0.0.1 has one
--timeout 0 127.0.0.1|usage: bad timeout: 0 (1 to 600000 ms)
--local 192.0.2.123:9 127.0.0.1|local: cannot bind 192.0.2.123:9: Cannot assign requested address
CASES
out=$("$probe" --json "" 2>/dev/null); rc=$?
[ $rc -eq 2 ] && expect "empty name" "$out" 'd["message"]' "empty server name" || fail "empty name: exit $rc"
out=$("$probe" --version --json)
expect version "$out" 'd["interface_version"]' 15

echo "== NAT discovery on loopback"
start_server --alternate 127.0.0.2
out=$("$probe" --nat --json 127.0.0.1:$port); rc=$?
[ $rc -eq 0 ] && pass "nat: exit 0" || fail "nat: exit $rc"
expect nat "$out" 'd["nat"]["type"]' "open internet"
expect nat "$out" 'd["nat"]["mapping"]' endpoint-independent
expect nat "$out" 'd["nat"]["filtering"]' endpoint-independent
expect nat "$out" 'd["nat"]["tests"][0]["via"]' library
start_server
out=$("$probe" --nat --json 127.0.0.1:$port)
expect "nat without alternate" "$out" 'd["nat"]["type"]' unknown
out=$("$probe" --nat --json --timeout 300 127.0.0.1:$silent); rc=$?
expect "nat, silent server" "$out" 'd["nat"]["type"]' "UDP blocked"
[ $rc -eq 1 ] && pass "nat, silent server: exit 1" || fail "nat, silent server: exit $rc"

echo "== the server's own behaviour"
[ -n "$wine" ] || python3 "$src/tests/interop/server_check.py" "$server" || failed=1

echo "== Debian's clients against the bundled server, and the probe against Debian's server"
peers_missing=
start_server --alternate 127.0.0.2
if command -v stun >/dev/null; then
  out=$(timeout 20 stun 127.0.0.1:$port 2>&1)
  grep -q 'Primary: Open' <<<"$out" && pass "stun: Open on loopback" || fail "stun: $out"
else
  peers_missing+=" stun-client"
fi
if command -v turnutils_stunclient >/dev/null; then
  for flag in "" -f; do
    out=$(timeout 20 turnutils_stunclient $flag -p "$port" 127.0.0.1 2>&1); rc=$?
    if [ $rc -eq 0 ] && grep -q 'UDP reflexive addr: 127.0.0.1:' <<<"$out" && grep -q 'Response origin: : 127.0.0.2' <<<"$out"; then
      pass "turnutils_stunclient $flag: answers, including from the alternate address"
    else
      fail "turnutils_stunclient $flag (exit $rc): $out"
    fi
  done
else
  peers_missing+=" coturn"
fi
# Debian's server, as found in the wild: its classic answers carry 0x0020.
if command -v stund >/dev/null; then
  sport=$((20000 + RANDOM % 20000))
  stund -h 127.0.0.1 -a 127.0.0.2 -p $sport -o $((sport + 1)) >"$work/stund.out" 2>&1 &
  pids+=($!)
  sleep 0.3
  out=$("$probe" --json --timeout 800 127.0.0.1:$sport)
  expect stund "$out" 'd["diagnosis"]["verdict"]' classic-answer-refused
  expect stund "$out" 'd["diagnosis"]["classic"]["attribute"] + " " + d["diagnosis"]["classic"]["attribute_name"]' \
    "0x0020 XOR-MAPPED-ADDRESS"
  out=$("$probe" --nat --json --timeout 500 127.0.0.1:$sport)
  expect "stund, --nat" "$out" 'd["nat"]["type"]' unknown
else
  peers_missing+=" stun-server"
fi
if [ -n "$peers_missing" ]; then
  echo "peer clients missing:$peers_missing (ci/install-deps.sh installs them)"
  # CI installs them: a skip there is a failure.
  [ -n "${CI:-}" ] && failed=1
fi

[ $failed -eq 0 ] && echo "interop test passed" || echo "interop test FAILED"
exit $failed
