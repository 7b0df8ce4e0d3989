#!/bin/sh
# Runs a Windows test program under Wine with a prefix of its own inside the
# build tree, created without dialogs on first use.
set -e
exe="$1"; shift
dir=$(cd "$(dirname "$exe")" && pwd)
build=$dir
while [ ! -f "$build/CMakeCache.txt" ] && [ "$build" != / ]; do build=$(dirname "$build"); done
arch=$(sed -n 's/^QELC_WINE_ARCH:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$arch" ] || arch=win64
export WINEPREFIX="$build/wineprefix"
export WINEARCH="$arch"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ "$arch" = win32 ]; then loader=/usr/lib/wine/wine; else loader=/usr/lib/wine/wine64; fi
[ -x "$loader" ] || loader=$(command -v wine)
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  # Concurrent first runs (ctest -j) must not build the prefix twice.
  mkdir -p "$WINEPREFIX.lock.d" 2>/dev/null && owner=1 || owner=
  if [ -n "$owner" ]; then
    "$loader" wineboot -i >/dev/null 2>&1 || true
    /usr/lib/wine/wineserver -w 2>/dev/null || true
    rmdir "$WINEPREFIX.lock.d"
  else
    while [ -d "$WINEPREFIX.lock.d" ]; do sleep 1; done
  fi
fi
exec "$loader" "$exe" "$@"
