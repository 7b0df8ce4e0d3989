#!/bin/sh
# Runs a Windows test program under Wine with a prefix of its own inside the
# build tree, created without dialogs on first use.
set -e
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
exec "$loader" "$exe" "$@"
