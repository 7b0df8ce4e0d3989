#!/bin/bash
# The probe against the bundled server in each answer style that servers in
# the wild use, checking what its diagnosis and its NAT discovery say; the
# time limits; the command line; the server's raw behaviour; Debian's peer
# clients against the server; and the probe against Debian's stund (classic
# answers with 0x0020) and coturn (with and without classic answers), whose
# RFC 5780 verdicts must agree with coturn's own turnutils_natdiscovery.
# Loopback only: 127.0.0.2 is the alternate address. The cases that wait on
# timers run in parallel.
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

source "$(dirname "${BASH_SOURCE[0]}")/scratch.sh"

pass() { echo "ok   $*"; }
fail() { echo "FAIL $*"; }

# field JSON EXPRESSION: evaluates a Python expression over the object d.
field() { python3 -c 'import json,sys; d=json.loads(sys.argv[1]); print(eval(sys.argv[2]))' "$1" "$2" 2>/dev/null; }

# expect NAME JSON EXPRESSION WANTED
expect() {
  local got
  got=$(field "$2" "$3")
  if [ "$got" = "$4" ]; then pass "$1: $3 = $4"; else fail "$1: $3 = '$got', expected '$4' in $2"; fi
}

# within NAME START_NS LIMIT_MS: the time since START_NS stayed under the
# limit, plus what starting and running the probe costs on a loaded
# machine: 1.5 s for a sanitizer build on 2 CPUs beside the rest of the
# suite, up to 5 s under Wine, which starts a Windows process; either way
# below the 9.5 s that a missed timeout costs.
startup_ms=1500
[ -n "$wine" ] && startup_ms=5000
within() {
  local elapsed=$(( ($(date +%s%N) - $2) / 1000000 )) limit=$(( $3 + startup_ms ))
  [ "$elapsed" -lt "$limit" ] && pass "$1: ${elapsed} ms (under $limit)" || fail "$1: ${elapsed} ms, more than $limit"
}

# Starts a bundled server on a free port with the given options; its port
# goes into port[NAME].
declare -A port
start_server() {
  local name=$1
  shift
  bundled_server_start "$work/server.$name" "$server" --log "$work/server.$name.log" "$@" ||
    { echo "interop test: server did not start" >&2; exit 1; }
  port[$name]=$bundled_server_port
}

# Two free UDP ports P and P+1 on both loopback addresses, for the peer
# servers, away from the pairs given and below the ports the system hands
# out by itself (from 32768) and Debian's stun client's (from 16384): a
# socket another test binds to port 0 between this choice and the peer's
# bind cannot take one of them.
free_pair() {  # pairs chosen before...
  python3 - "$@" <<'PY'
import random, socket, sys
taken = {int(q) + d for q in sys.argv[1:] for d in (-1, 0, 1)}
for _ in range(100):
    p = random.randrange(10000, 16000)
    if p in taken:
        continue
    socks = []
    try:
        for a, q in (("127.0.0.1", p), ("127.0.0.1", p + 1), ("127.0.0.2", p), ("127.0.0.2", p + 1)):
            t = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); socks.append(t); t.bind((a, q))
    except OSError:
        continue
    finally:
        for t in socks: t.close()
    print(p); break
PY
}

# Waits until a newer-format binding to 127.0.0.1:PORT is answered (5 s at most).
wait_stun() {
  python3 - "$1" <<'PY'
import os, socket, struct, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(0.1)
end = time.time() + 5
while time.time() < end:
    s.sendto(struct.pack("!HHI", 1, 0, 0x2112A442) + os.urandom(12), ("127.0.0.1", int(sys.argv[1])))
    try:
        s.recvfrom(2048); sys.exit(0)
    except socket.timeout:
        pass
sys.exit(1)
PY
}

# The cases run as background jobs, each writing its lines to a file.
jobs_started=()
run_case() {
  local name=$1
  shift
  "$@" >"$work/case.$name" 2>&1 &
  jobs_started+=("$name:$!")
}

case_style() {  # style verdict exchange problem attribute newer_usable nat_type nat_method nat_form
  local style=$1 verdict=$2 exchange=$3 problem=$4 attribute=$5 newer=$6 nat_type=$7 method=$8 form=$9
  local p=${port[$style]} out rc start
  start=$(date +%s%N)
  out=$("$probe" --json --timeout 800 127.0.0.1:$p); rc=$?
  within "$style: --timeout 800 with the diagnosis" "$start" 2400
  [ $rc -eq 1 ] && pass "$style: exit 1" || fail "$style: exit $rc"
  expect "$style" "$out" 'd["name"]' QELC_ERROR_INTERRUPTED
  expect "$style" "$out" 'd["timed_out"]' True
  expect "$style" "$out" 'd["diagnosis"]["verdict"]' "$verdict"
  expect "$style" "$out" "d['diagnosis']['$exchange'].get('problem', '-')" "$problem"
  expect "$style" "$out" "d['diagnosis']['$exchange'].get('attribute', '-')" "$attribute"
  expect "$style" "$out" 'd["diagnosis"]["newer"].get("usable", False)' "$newer"
  [ "$verdict" != no-answer ] && expect "$style" "$out" '"firewall" in d["diagnosis"]["advice"]' False
  out=$("$probe" --nat --json --timeout 500 127.0.0.1:$p); rc=$?
  [ $rc -eq 0 ] && pass "$style --nat: exit 0" || fail "$style --nat: exit $rc: $out"
  expect "$style --nat" "$out" 'd["nat"]["type"]' "$nat_type"
  expect "$style --nat" "$out" 'd["nat"]["method"]' "$method"
  expect "$style --nat" "$out" 'd["nat"]["form"]' "$form"
  expect "$style --nat" "$out" '"library_note" in d["nat"]' True
}

case_classic() {
  local p=${port[classic]} out rc text
  out=$("$probe" --json --timeout 3000 127.0.0.1:$p); rc=$?
  expect classic "$out" 'd["ok"]' True
  [ $rc -eq 0 ] && pass "classic: exit 0" || fail "classic: exit $rc"
  # Text: the mapping alone on standard output, notes on standard error.
  text=$("$probe" 127.0.0.1:$p 2>"$work/classic.err")
  grep -q '^mapped address 127.0.0.1:' <<<"$text" && [ "$(wc -l <<<"$text")" = 1 ] &&
    pass "text: the mapping is the one line on standard output" || fail "text: standard output was: $text"
  out=$("$probe" --nat --json 127.0.0.1:$p); rc=$?
  [ $rc -eq 0 ] && pass "nat: exit 0" || fail "nat: exit $rc"
  expect nat "$out" 'd["nat"]["type"]' "open internet"
  expect nat "$out" 'd["nat"]["mapping"]' endpoint-independent
  expect nat "$out" 'd["nat"]["filtering"]' endpoint-independent
  expect nat "$out" 'd["nat"]["method"]' classic
  expect nat "$out" 'd["nat"]["tests"][0]["via"]' library
  expect nat "$out" '"library_note" in d["nat"]' False
  out=$("$probe" --nat --json 127.0.0.1:${port[single]})
  expect "nat without alternate" "$out" 'd["nat"]["type"]' unknown
  out=$("$probe" --json --timeout 500 127.0.0.1:${port[silent]} 127.0.0.1:$p)
  expect servers "$out" 'd["ok"]' True
  expect servers "$out" 'd["server_port"]' "$p"
  expect servers "$out" '[a["ok"] for a in d["attempts"]]' '[False, True]'
  out=$("$probe" --json 127.0.0.1 $p)
  expect "SERVER PORT form" "$out" 'd["server_port"]' "$p"
  out=$("$probe" --json --timeout=3000 -- 127.0.0.1:$p)
  expect "--timeout=MS and --" "$out" 'd["ok"]' True
}

case_silent() {
  local p=${port[silent]} out rc start text
  start=$(date +%s%N)
  out=$("$probe" --json --timeout 500 127.0.0.1:$p)
  within "silent: --timeout 500, diagnosis included" "$start" 1500
  expect silent "$out" 'd["diagnosis"]["verdict"]' no-answer
  expect silent "$out" '[d["diagnosis"][k]["answered"] for k in ("classic", "change_request", "newer")]' \
    '[False, False, False]'
  expect silent "$out" '"firewall" in d["diagnosis"]["advice"]' True
  start=$(date +%s%N)
  out=$("$probe" --json --timeout 500 --no-diagnosis 127.0.0.1:$p)
  within "silent: --no-diagnosis" "$start" 1000
  expect "--no-diagnosis" "$out" '"diagnosis" in d' False
  start=$(date +%s%N)
  out=$("$probe" --nat --json --timeout 500 127.0.0.1:$p); rc=$?
  within "silent: --nat --timeout 500" "$start" 1500
  expect "nat, silent server" "$out" 'd["nat"]["type"]' "UDP blocked"
  [ $rc -eq 1 ] && pass "nat, silent server: exit 1" || fail "nat, silent server: exit $rc"
  # Text: a failed request's lines go to standard error, nothing to standard output.
  text=$("$probe" --timeout 300 127.0.0.1:$p 2>"$work/silent.err")
  [ -z "$text" ] && grep -q '^request to .* failed' "$work/silent.err" && grep -q '^try: ' "$work/silent.err" &&
    pass "text: a failed request's lines on standard error" || fail "text: stdout '$text', stderr $(cat "$work/silent.err")"
}

case_command_line() {
  local args want out rc err
  while IFS='|' read -r args want; do
    [ -n "$wine" ] && [[ $args == --local* ]] && continue
    out=$("$probe" --json $args 2>"$work/cli.err"); rc=$?
    [ $rc -eq 2 ] && pass "'$args': exit 2" || fail "'$args': exit $rc"
    expect "'$args'" "$out" "d['problem'] + ': ' + d['message']" "$want"
    # One line and a pointer to --help, never the whole usage text.
    [[ $want == usage:* ]] || continue
    err=$(cat "$work/cli.err")
    [ "$(wc -l <<<"$err")" = 2 ] && grep -q "^try 'qelc-probe --help'" <<<"$err" &&
      pass "'$args': one line and 'try --help' on standard error" || fail "'$args': standard error was: $err"
  done <<'CASES'
--nosuch|usage: unknown option: --nosuch
--nat=1|usage: --nat takes no value
--timeout|usage: missing value after --timeout
[::1]:3478|usage: IPv6 servers are not supported (IPv4 only): [::1]:3478
fe80::1|usage: IPv6 servers are not supported (IPv4 only): fe80::1
127.0.0.1:99999|usage: bad port in 127.0.0.1:99999
127.0.0.1:http|usage: bad port in 127.0.0.1:http
127.0.0.1 3478x|usage: bad port: 3478x (a port is a number from 1 to 65535)
3478|usage: port 3478 without a server
127.0.0.1:3478 3479|usage: unexpected port 3479: 127.0.0.1 has one
127.0.0.1 3478 3479|usage: unexpected port 3479: 127.0.0.1 has one
--timeout 0 127.0.0.1|usage: bad timeout: 0 (1 to 600000 ms)
--timeout=abc 127.0.0.1|usage: bad timeout: abc (1 to 600000 ms)
--local 192.0.2.123:9 127.0.0.1|local: cannot bind 192.0.2.123:9: Cannot assign requested address
CASES
  out=$("$probe" --json "" 2>/dev/null); rc=$?
  [ $rc -eq 2 ] && expect "empty name" "$out" 'd["message"]' "empty server name" || fail "empty name: exit $rc"
  # After "--" a word is a server, even one that looks like an option (this
  # one is refused before any lookup).
  out=$("$probe" --json -- -a:b:c 2>/dev/null)
  expect "'-- -a:b:c'" "$out" 'd["message"]' "IPv6 servers are not supported (IPv4 only): -a:b:c"
  for v in --version -V; do
    out=$("$probe" $v --json)
    expect "$v" "$out" 'd["interface_version"]' 15
  done
  out=$("$probe" --json --timeout 500 0.0.0.0); rc=$?
  [ $rc -eq 1 ] && pass "0.0.0.0: exit 1" || fail "0.0.0.0: exit $rc"
  expect 0.0.0.0 "$out" 'd["resolved"]' 0.0.0.0
  expect 0.0.0.0 "$out" '"name" in d' False
  out=$("$probe" --timeout 500 0.0.0.0 2>&1)
  grep -q 'resolves to 0.0.0.0' <<<"$out" && ! grep -q ERROR_SUCCESS <<<"$out" &&
    pass "0.0.0.0 in text: said as that" || fail "0.0.0.0 in text: $out"
  out=$("$server" --version); [[ $out == "qelc-stun-server "* ]] && pass "server --version: $out" || fail "server --version: $out"
}

# A server that ignores CHANGE-REQUEST in classic requests: the classic
# tests cannot tell, RFC 5780's on the same server can.
case_fallback() {
  local out rc
  out=$("$probe" --nat --json --timeout 500 127.0.0.1:${port[ignores-change-request]}); rc=$?
  [ $rc -eq 0 ] && pass "ignores-change-request --nat: exit 0" || fail "ignores-change-request --nat: exit $rc"
  expect "ignores-change-request --nat" "$out" 'd["nat"]["type"]' "open internet"
  expect "ignores-change-request --nat" "$out" 'd["nat"]["method"] + " " + d["nat"]["form"]' "rfc5780 newer"
  expect "ignores-change-request --nat" "$out" '"the classic tests could not tell" in d["nat"]["note"]' True
  expect "ignores-change-request --nat" "$out" '"library_note" in d["nat"]' False
}

# Debian's peer clients against the bundled server.
case_peer_clients() {
  local p=${port[classic]} out rc flag
  out=$(timeout 20 stun 127.0.0.1:$p 2>&1)
  grep -q 'Primary: Open' <<<"$out" && pass "stun: Open on loopback" || fail "stun: $out"
  for flag in "" -f; do
    # Its second test binds the port after the one the system gave it,
    # which another program may hold: then it fails at once, and a new run
    # gets another port.
    for _ in 1 2 3 4 5; do
      out=$(timeout 20 turnutils_stunclient $flag -p "$p" 127.0.0.1 2>&1); rc=$?
      grep -q 'errno=98' <<<"$out" || break
    done
    if [ $rc -eq 0 ] && grep -q 'UDP reflexive addr: 127.0.0.1:' <<<"$out" && grep -q 'Response origin: : 127.0.0.2' <<<"$out"; then
      pass "turnutils_stunclient $flag: answers, including from the alternate address"
    else
      fail "turnutils_stunclient $flag (exit $rc): $out"
    fi
  done
}

# Debian's stund adds 0x0020 to classic answers: the library refuses it, the
# discovery still reads it.
case_stund() {
  local sport=$1 out rc
  out=$("$probe" --json --timeout 800 127.0.0.1:$sport)
  expect stund "$out" 'd["diagnosis"]["verdict"]' classic-answer-refused
  expect stund "$out" 'd["diagnosis"]["classic"]["attribute"] + " " + d["diagnosis"]["classic"]["attribute_name"]' \
    "0x0020 XOR-MAPPED-ADDRESS"
  out=$("$probe" --nat --json --timeout 500 127.0.0.1:$sport); rc=$?
  [ $rc -eq 0 ] && pass "stund --nat: exit 0" || fail "stund --nat: exit $rc"
  expect "stund --nat" "$out" 'd["ok"]' False
  expect "stund --nat" "$out" 'd["nat"]["type"]' "open internet"
  expect "stund --nat" "$out" 'd["nat"]["method"]' classic
  expect "stund --nat" "$out" '"0x0020 XOR-MAPPED-ADDRESS" in d["nat"]["library_note"]' True
}

# natdiscovery's words as the probe's.
natdiscovery_says() {  # port -> "mapping filtering"
  timeout 20 turnutils_natdiscovery -m -f -p "$1" 127.0.0.1 2>&1 | python3 -c '
import re, sys
text = sys.stdin.read()
word = {"Endpoint Independent": "endpoint-independent", "Address Dependent": "address-dependent",
        "Address and Port Dependent": "address-and-port-dependent"}
found = [word.get(re.search("NAT with (.*) %s" % k, text).group(1), "?") if re.search("NAT with (.*) %s" % k, text)
         else "none" for k in ("Mapping", "Filtering")]
print(" ".join(found))'
}

# The probe's RFC 5780 verdict against a server, and natdiscovery's.
case_rfc5780() {  # label port method form
  local label=$1 p=$2 method=$3 form=$4 out rc theirs
  out=$("$probe" --nat --json --timeout 800 127.0.0.1:$p); rc=$?
  [ $rc -eq 0 ] && pass "$label --nat: exit 0" || fail "$label --nat: exit $rc $out"
  expect "$label --nat" "$out" 'd["nat"]["method"]' "$method"
  expect "$label --nat" "$out" 'd["nat"]["form"]' "$form"
  expect "$label --nat" "$out" 'd["nat"]["type"]' "open internet"
  theirs=$(natdiscovery_says "$p")
  expect "$label: the probe agrees with turnutils_natdiscovery" "$out" \
    'd["nat"]["mapping"] + " " + d["nat"]["filtering"]' "$theirs"
}

echo "== servers"
start_server classic --alternate 127.0.0.2
start_server single
start_server silent --script silent
for style in xor-extra padded-software cookie-only change-request-only rfc5780 ignores-change-request; do
  start_server $style --alternate 127.0.0.2 --style $style
done
peers_missing=
stund_port=
pairs=
if command -v stund >/dev/null; then
  stund_port=$(free_pair)
  pairs+=" $stund_port"
  stund -h 127.0.0.1 -a 127.0.0.2 -p $stund_port -o $((stund_port + 1)) >"$work/stund.out" 2>&1 &
  pids+=($!)
else
  peers_missing+=" stun-server"
fi
declare -A coturn_port
if command -v turnserver >/dev/null && command -v turnutils_natdiscovery >/dev/null; then
  for mode in classic newer; do
    cp=$(free_pair $pairs)
    pairs+=" $cp"
    extra=()
    [ $mode = newer ] && extra=(--no-stun-backward-compatibility)
    turnserver -n --no-auth --listening-ip 127.0.0.1 --listening-ip 127.0.0.2 --listening-port "$cp" \
      --alt-listening-port $((cp + 1)) --no-tcp --no-tls --no-dtls --no-tcp-relay --no-cli \
      --db "$work/turndb.$mode" --pidfile "$work/turn.$mode.pid" --log-file stdout --simple-log "${extra[@]}" \
      >"$work/turnserver.$mode.log" 2>&1 &
    pids+=($!)
    coturn_port[$mode]=$cp
  done
  for mode in classic newer; do
    wait_stun "${coturn_port[$mode]}" || { echo "interop test: coturn did not start"; cat "$work/turnserver.$mode.log"; exit 1; }
  done
else
  peers_missing+=" coturn"
fi
command -v stun >/dev/null || peers_missing+=" stun-client"
[ -n "$stund_port" ] && wait_stun "$stund_port"

run_case classic case_classic
run_case silent case_silent
run_case command-line case_command_line
# style verdict exchange problem attribute newer_usable nat_type nat_method nat_form
run_case xor-extra case_style xor-extra classic-answer-refused classic unknown-attribute 0x0020 True \
  "open internet" classic classic
run_case padded-software case_style padded-software classic-answer-refused classic padded-attribute 0x8022 True \
  "open internet" classic classic
run_case cookie-only case_style cookie-only cookie-only classic - - True "open internet" rfc5780 newer
run_case change-request-only case_style change-request-only change-request-only change_request - - False \
  "open internet" classic classic-change-request
run_case rfc5780-style case_style rfc5780 cookie-only classic - - True "open internet" rfc5780 newer
run_case ignores-change-request case_fallback
[ -n "$wine" ] || run_case server python3 "$src/tests/interop/server_check.py" "$server"
command -v stun >/dev/null && command -v turnutils_stunclient >/dev/null && run_case peer-clients case_peer_clients
[ -n "$stund_port" ] && run_case stund case_stund "$stund_port"
if [ -n "${coturn_port[classic]:-}" ]; then
  run_case coturn-classic case_rfc5780 "coturn" "${coturn_port[classic]}" classic classic
  run_case coturn-newer case_rfc5780 "coturn without classic answers" "${coturn_port[newer]}" rfc5780 newer
  run_case bundled-rfc5780 case_rfc5780 "qelc-stun-server --style rfc5780" "${port[rfc5780]}" rfc5780 newer
fi

failed=0
for job in "${jobs_started[@]}"; do
  name=${job%%:*}
  wait "${job##*:}" || { [ "$name" = server ] && failed=1; }
  echo "== $name"
  cat "$work/case.$name"
  grep -q '^FAIL' "$work/case.$name" && failed=1
done
if [ -n "$peers_missing" ]; then
  echo "peers missing:$peers_missing (ci/install-deps.sh installs them)"
  # CI installs them: a skip there is a failure.
  [ -n "${CI:-}" ] && failed=1
fi

[ $failed -eq 0 ] && echo "interop test passed" || echo "interop test FAILED"
exit $failed
