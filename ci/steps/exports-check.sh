#!/bin/bash
# Checks the interface of the shipped libraries: QELClient.dll (x64 and x86)
# exports exactly the five functions by undecorated name with ordinals 1 to 5
# in alphabetical order, __stdcall on x86, and imports only system DLLs;
# libqelclient.so exports exactly the five and the last-error pair, and has a
# SONAME. Reuses the builds of ci/test-all.sh when they exist.
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
source ci/builds.sh
status=0

fail() { echo "exports-check: $*" >&2; status=1; }

expected_exports="1 QELC_Free
2 QELC_GetAddress
3 QELC_GetServerErrorPhrase
4 QELC_Init
5 QELC_Shutdown"

# DLLs that every Windows installation has; nothing else may be imported.
system_dlls=" kernel32.dll msvcrt.dll ws2_32.dll advapi32.dll ole32.dll oleaut32.dll winmm.dll ntdll.dll rpcrt4.dll bcrypt.dll user32.dll "

check_dll() {  # build name, pe format, stack bytes of QELC_Free on x86 (empty on x64)
  local name=$1 format=$2 decorated=$3
  local dll="$root/build/$name/shipped/QELClient.dll"
  if ! ci_build "$name" QELClient; then
    fail "$name: build failed"; return
  fi
  local dump
  dump=$(objdump -p "$dll") || { fail "$name: objdump failed"; return; }
  objdump -f "$dll" | grep -q "file format $format" || fail "$name: not $format"

  # Ordinal = biased ordinal in the name table + the ordinal base.
  local base exports
  base=$(sed -n 's/^Export Address Table -- Ordinal Base \([0-9]*\).*/\1/p' <<<"$dump")
  exports=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" |
    sed -n 's/^[[:space:]]*\[[[:space:]]*\([0-9]*\)\][[:space:]]*\([^[:space:]]*\)$/\1 \2/p' |
    awk -v base="${base:-1}" '{ print $1 + base, $2 }' | sort -n)
  if [ "$exports" != "$expected_exports" ]; then
    fail "$name: exports are"$'\n'"$exports"$'\n'"expected"$'\n'"$expected_exports"
  fi
  local count
  count=$(sed -n 's/^\tExport Address Table[[:space:]]*\([0-9a-fA-F]*\)$/\1/p' <<<"$dump" | head -1)
  [ "$((16#${count:-0}))" -eq 5 ] || fail "$name: $((16#${count:-0})) entries in the export address table, expected 5"

  local imports bad=""
  imports=$(sed -n 's/^[[:space:]]*DLL Name: \(.*\)$/\1/p' <<<"$dump" | tr 'A-Z' 'a-z' | sort -u)
  for dll_name in $imports; do
    case "$system_dlls" in *" $dll_name "*) ;; *) bad="$bad $dll_name" ;; esac
  done
  [ -z "$bad" ] || fail "$name: imports non-system DLLs:$bad"
  echo "$name: exports $(tr '\n' ',' <<<"$exports") imports $(tr '\n' ' ' <<<"$imports")"

  # On x86 the callee pops its arguments: the import library names the
  # decorated symbols, and QELC_Free (a 64-bit handle) returns with ret $0x8.
  if [ -n "$decorated" ]; then
    local implib_symbols
    implib_symbols=$(nm "$root/build/$name/shipped/libQELClient.dll.a" 2>/dev/null)
    for symbol in QELC_Free@8 QELC_GetAddress@28 QELC_GetServerErrorPhrase@16 QELC_Init@8 QELC_Shutdown@8; do
      grep -q " __imp__$symbol\$" <<<"$implib_symbols" || fail "$name: import library lacks __imp__$symbol"
    done
    local rva image_base start
    rva=$(sed -n '/^Export Address Table -- Ordinal Base/,/^$/p' <<<"$dump" |
      sed -n 's/^[[:space:]]*\[[[:space:]]*0\] +base\[[[:space:]]*1\] \([0-9a-fA-F]*\) Export RVA/\1/p')
    image_base=$(sed -n 's/^ImageBase[[:space:]]*\([0-9a-fA-F]*\)$/\1/p' <<<"$dump")
    if [ -n "$rva" ] && [ -n "$image_base" ]; then
      start=$(printf '0x%x' $((16#$image_base + 16#$rva)))
      local code
      # Only the function itself: up to the next symbol.
      code=$(objdump -d --start-address="$start" --stop-address="$(printf '0x%x' $((start + 256)))" "$dll" |
        awk '/^[0-9a-f]+ <.*>:$/ { if (seen) exit; seen = 1 } seen')
      grep -Eq 'ret[[:space:]]+\$0x8' <<<"$code" || fail "$name: QELC_Free does not return with ret \$0x8"
    else
      fail "$name: cannot find QELC_Free in the export table"
    fi
  fi
}

check_so() {
  local so="$root/build/native/shipped/libqelclient.so"
  if ! ci_build native qelclient; then fail "native: build failed"; return; fi
  local symbols expected
  symbols=$(nm -D --defined-only "$so" | awk '{ print $NF }' | sort)
  expected=$(printf '%s\n' QELC_Free QELC_GetAddress QELC_GetLastError QELC_GetServerErrorPhrase QELC_Init \
    QELC_SetLastError QELC_Shutdown | sort)
  [ "$symbols" == "$expected" ] || fail "libqelclient.so exports"$'\n'"$symbols"$'\n'"expected"$'\n'"$expected"
  local soname
  soname=$(objdump -p "$so" | sed -n 's/^[[:space:]]*SONAME[[:space:]]*\(.*\)$/\1/p')
  [ -n "$soname" ] || fail "libqelclient.so has no SONAME"
  echo "native: libqelclient.so ($soname) exports $(tr '\n' ' ' <<<"$symbols")"
}

check_dll mingw-x64 pei-x86-64 ""
check_dll mingw-x86 pei-i386 yes
check_so
exit $status
