#!/bin/sh
# Runs a Windows test program under Wine with a prefix of its own inside the
# build tree, created without dialogs on first use.
#   wine-run.sh [--again-if-silent] PROGRAM [ARG...]
set -e
again=
if [ "$1" = --again-if-silent ]; then again=1; shift; fi
exe="$1"; shift
dir=$(cd "$(dirname "$exe")" && pwd)
build=$dir
while [ ! -f "$build/CMakeCache.txt" ] && [ "$build" != / ]; do build=$(dirname "$build"); done
# Both architectures run in a 64-bit prefix: x86 programs then run as most
# of them do on Windows today, under WOW64 beside the 64-bit system.
export WINEPREFIX="$build/wineprefix"
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
loader=/usr/lib/wine/wine64
[ -x "$loader" ] || loader=$(command -v wine)
if [ ! -f "$WINEPREFIX/.qelc-ready" ]; then
  # Concurrent first runs (ctest -j) must build the prefix once: mkdir is the
  # lock, and the others wait for the owner's marker.
  if mkdir "$WINEPREFIX.lock" 2>/dev/null; then
    "$loader" wineboot -i >/dev/null 2>&1 || true
    /usr/lib/wine/wineserver -w 2>/dev/null || true
    touch "$WINEPREFIX/.qelc-ready"
    rmdir "$WINEPREFIX.lock" || true
  else
    tries=0
    while [ ! -f "$WINEPREFIX/.qelc-ready" ] && [ $tries -lt 600 ]; do sleep 0.5; tries=$((tries + 1)); done
  fi
fi
[ -n "$again" ] || exec "$loader" "$exe" "$@"
# Now and then, with many programs starting side by side, Wine ends one
# within milliseconds before it runs a line of it: a failing status and not
# a byte written. A test program writes before it can fail, so for CTest's
# runs (the toolchain files pass --again-if-silent) such an end is a start
# that did not happen, tried again twice; anything written keeps the result.
out=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX")
pid=
trap 'rm -f "$out"' EXIT
trap '[ -z "$pid" ] || kill "$pid" 2>/dev/null; exit 143' TERM INT HUP
for attempt in 1 2 3; do
  status=0
  "$loader" "$exe" "$@" >"$out" 2>&1 &
  pid=$!
  wait "$pid" || status=$?
  pid=
  [ "$status" -ne 0 ] && [ ! -s "$out" ] && [ $attempt -lt 3 ] || break
  echo "wine-run: $(basename "$exe") ended with status $status before writing anything; starting it again" >&2
done
cat "$out"
exit "$status"
