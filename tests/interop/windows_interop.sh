#!/bin/bash
# The Windows tools under Wine: the whole interop test with the Windows probe
# against the Linux server, then the Windows server against both probes.
# Loopback only; 127.0.0.2 is the alternate address.
#
# usage: windows_interop.sh WINDOWS_BIN_DIR SOURCE_DIR [LINUX_BIN_DIR]
set -uo pipefail

win=${1:?usage: windows_interop.sh WINDOWS_BIN_DIR SOURCE_DIR [LINUX_BIN_DIR]}
src=${2:?usage: windows_interop.sh WINDOWS_BIN_DIR SOURCE_DIR [LINUX_BIN_DIR]}
linux=${3:-}
for f in "$win/qelc-probe.exe" "$win/qelc-stun-server.exe" "$win/QELClient.dll"; do
  [ -f "$f" ] || { echo "windows interop test: $f is missing; build the Windows targets first" >&2; exit 1; }
done

source "$(dirname "${BASH_SOURCE[0]}")/scratch.sh"

failed=0
pass() { echo "ok   $*"; }
fail() { echo "FAIL $*"; failed=1; }

# A command of the interop test's shape that runs a Windows program under Wine.
wrap() {  # folder, name, exe
  mkdir -p "$1"
  printf '#!/bin/sh\nexec sh "%s" "%s" "$@"\n' "$src/cmake/wine-run.sh" "$3" >"$1/$2"
  chmod +x "$1/$2"
}
wrap "$work/windows" qelc-probe "$win/qelc-probe.exe"
wrap "$work/windows" qelc-stun-server "$win/qelc-stun-server.exe"
wprobe=$work/windows/qelc-probe
wserver=$work/windows/qelc-stun-server

field() { python3 -c 'import json,sys; d=json.loads(sys.argv[1]); print(eval(sys.argv[2]))' "$1" "$2" 2>/dev/null; }
expect() {  # name, json, expression, wanted
  local got
  got=$(field "$2" "$3")
  if [ "$got" = "$4" ]; then pass "$1: $3 = $4"; else fail "$1: $3 = '$got', expected '$4' in $2"; fi
}
n=0
start_server() {  # server command, options...
  local server=$1; shift
  n=$((n + 1))
  bundled_server_start "$work/server$n" "$server" --quiet "$@" ||
    { echo "windows interop test: server did not start" >&2; exit 1; }
  port=$bundled_server_port
}

if [ -n "$linux" ]; then
  for f in "$linux/qelc-probe" "$linux/qelc-stun-server"; do
    [ -x "$f" ] || { echo "windows interop test: $f is missing" >&2; exit 1; }
  done
  # The Windows probe through the Linux server: every answer style, several
  # servers, --timeout, --nat with the alternate address, Debian's stund.
  echo "=== the interop test with the Windows probe and the Linux server"
  mkdir -p "$work/mixed"
  cp "$work/windows/qelc-probe" "$work/mixed/"
  ln -s "$(cd "$linux" && pwd)/qelc-stun-server" "$work/mixed/qelc-stun-server"
  QELC_INTEROP_WINE=1 bash "$src/tests/interop/interop_test.sh" "$work/mixed" "$src" || failed=1
fi

# The Windows server on one address: Wine binds a second loopback address
# (127.0.0.2) as the wildcard, so the alternate address and port, and a
# wildcard server's choice of source, are Windows-only and left out here.
echo "=== the Windows probe against the Windows server"
out=$("$wprobe" --json)
expect "Windows probe, bundled Windows server" "$out" 'd["ok"]' True
start_server "$wserver"
out=$("$wprobe" --json 127.0.0.1:$port)
expect "Windows probe, Windows server" "$out" 'd["ok"]' True
start_server "$wserver" --style xor-extra
out=$("$wprobe" --json --timeout 800 127.0.0.1:$port)
expect "Windows probe, Windows server adding 0x0020" "$out" 'd["diagnosis"]["classic"]["attribute"]' 0x0020

[ -n "$linux" ] || { echo "no Linux tools given: the Linux probe is left out"; exit $failed; }
echo "=== the Linux probe against the Windows server"
start_server "$wserver"
out=$("$linux/qelc-probe" --json 127.0.0.1:$port)
expect "Linux probe, Windows server" "$out" 'd["ok"]' True
out=$("$linux/qelc-probe" --json --nat 127.0.0.1:$port)
expect "Linux probe --nat, Windows server without an alternate" "$out" 'd["nat"]["type"]' unknown
while read -r style verdict attribute; do
  start_server "$wserver" --style "$style"
  out=$("$linux/qelc-probe" --json --timeout 800 127.0.0.1:$port)
  expect "Linux probe, Windows server, $style" "$out" 'd["diagnosis"]["verdict"]' "$verdict"
  expect "Linux probe, Windows server, $style" "$out" 'd["diagnosis"]["classic"].get("attribute", "-")' "$attribute"
done <<'CASES'
xor-extra classic-answer-refused 0x0020
padded-software classic-answer-refused 0x8022
cookie-only cookie-only -
CASES
start_server "$wserver" --script error --error 401 --phrase Unauthorized
out=$("$linux/qelc-probe" --json 127.0.0.1:$port)
expect "Linux probe, Windows server's error answer" "$out" 'd["error_hex"] + " " + d["phrase"]' "0x20020191 Unauthorized   "

[ $failed -eq 0 ] && echo "windows interop test passed" || echo "windows interop test FAILED"
exit $failed
