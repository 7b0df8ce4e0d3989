#!/bin/bash
# Checks the interface of the shipped libraries: QELClient.dll (x64 and x86)
# exports exactly the five functions by undecorated name with ordinals 1 to 5
# in alphabetical order, __stdcall on x86, and imports only system DLLs; it
# carries a version resource with the project's version, keeps ASLR and DEP
# (and high-entropy ASLR on x64), and names its debug file; its import
# libraries hold no build path and come out byte for byte the same from
# another build folder. libqelclient.so exports exactly the five and the
# last-error pair, and has a SONAME. The DLLs of mingw-w64's GCC have the
# same export table and imports. Reuses the builds of ci/test-all.sh when
# they exist.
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

# The version resource as Explorer shows it: the fixed part's file and
# product version, and the strings of its U.S. English table.
check_version_resource() {  # build name, DLL or program
  local name=$1 dll=$2 version
  version=$(sed -n 's/^project(QELClient VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
  llvm-readobj --coff-resources "$dll" | python3 -c '
import re, struct, sys
version, original = sys.argv[1], sys.argv[2]
dump = sys.stdin.read()
if "Type: VERSIONINFO (ID 16)" not in dump:
    sys.exit("no VERSIONINFO resource")
data = bytes.fromhex("".join(re.findall(r"^\s*[0-9A-F]{4}: ((?:[0-9A-F]{8} ?){1,4})", dump, re.M)).replace(" ", ""))
at = data.find(struct.pack("<I", 0xFEEF04BD))
if at < 0:
    sys.exit("no VS_FIXEDFILEINFO")
fms, fls, pms, pls = struct.unpack_from("<4I", data, at + 8)
want = [int(x) for x in version.split(".")] + [0]
for what, ms, ls in (("file", fms, fls), ("product", pms, pls)):
    got = [ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF]
    if got != want:
        sys.exit("%s version %s, expected %s" % (what, got, want))
text = data.decode("utf-16-le", "replace")
strings = {}
for key in ("CompanyName", "FileDescription", "FileVersion", "LegalCopyright", "OriginalFilename", "ProductName", "ProductVersion"):
    m = re.search(key + "\0+([^\0]+)\0", text)
    strings[key] = m.group(1) if m else None
expected = {"FileVersion": version, "ProductVersion": version, "ProductName": "QELClient",
            "OriginalFilename": original}
for key, value in expected.items():
    if strings[key] != value:
        sys.exit("%s is %r, expected %r" % (key, strings[key], value))
for key in ("FileDescription", "LegalCopyright", "CompanyName"):
    if not strings[key]:
        sys.exit("no " + key)
if not strings["LegalCopyright"].startswith("Copyright"):
    sys.exit("LegalCopyright is %r" % strings["LegalCopyright"])
print("version %s.%s.%s.%s; " % tuple(want) + "; ".join("%s=%s" % kv for kv in sorted(strings.items())))
' "$version" "$(basename "$dll")" >"$root/build/$name.version.txt" 2>&1 ||
    { fail "$name: version resource of $(basename "$dll"): $(cat "$root/build/$name.version.txt")"; return; }
  echo "$name: $(basename "$dll"): $(cat "$root/build/$name.version.txt")"
}

# Address-space layout randomisation and no-execute data, which a host's
# security review looks for; 64-bit images also take high-entropy ASLR.
check_dll_characteristics() {  # build name, dll, x64 or x86
  local name=$1 dll=$2 arch=$3 flags wanted
  flags=$(llvm-readobj --file-headers "$dll" | sed -n '/DLLCharacteristics\|Characteristics \[ (0x[0-9A-F]*)$/,/\]/p')
  wanted="IMAGE_DLL_CHARACTERISTICS_DYNAMIC_BASE IMAGE_DLL_CHARACTERISTICS_NX_COMPAT"
  [ "$arch" = x64 ] && wanted="$wanted IMAGE_DLL_CHARACTERISTICS_HIGH_ENTROPY_VA"
  for flag in $wanted; do
    grep -q "$flag" <<<"$flags" || fail "$name: the DLL lacks $flag"
  done
  # The debug file is found by the name in .gnu_debuglink, beside the DLL.
  objdump -s -j .gnu_debuglink "$dll" 2>/dev/null | grep -q 'QELClient.dll.de' || fail "$name: no .gnu_debuglink to QELClient.dll.debug"
  [ -s "$dll.debug" ] || fail "$name: no QELClient.dll.debug beside the DLL"
  echo "$name: $(grep -o 'IMAGE_DLL_CHARACTERISTICS_[A-Z_]*' <<<"$flags" | sed 's/IMAGE_DLL_CHARACTERISTICS_//' | tr '\n' ' ')and a debug link"
}

# The import libraries hold no path of the build, and a build in another
# folder (one with a longer name, so a spelled-in path would show) writes the
# same bytes.
check_import_libraries() {  # build name
  local name=$1 other shipped="$root/build/$name/shipped"
  other=$(mktemp -d)/another-build-folder
  for lib in libQELClient.dll.a QELClient.lib; do
    if strings -a "$shipped/$lib" | grep -q "$root\|build_${name//-/_}\|_build_"; then
      fail "$name: $lib carries a build path"
    fi
  done
  ci_build_args "$name"
  if ! cmake -S "$root" -B "$other" -G Ninja "${ci_args[@]}" -DQELC_BUILD_TESTS=OFF >/dev/null 2>&1 ||
     ! cmake --build "$other" --target qelc_import_libraries >/dev/null 2>&1; then
    fail "$name: the import libraries do not build in a second folder"
  else
    for lib in libQELClient.dll.a QELClient.lib; do
      cmp -s "$shipped/$lib" "$other/shipped/$lib" || cmp -s "$shipped/$lib" "$other/shipped/implib/$lib" ||
        fail "$name: $lib differs between two build folders"
    done
    echo "$name: import libraries free of build paths, the same bytes from a second build folder"
  fi
  rm -rf "$(dirname "$other")"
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

check_windows() {  # build name, pe format, x64 or x86
  local name=$1 dll="$root/build/$1/shipped/QELClient.dll"
  local decorated=""
  [ "$3" = x86 ] && decorated=yes
  check_dll "$name" "$2" "$decorated"
  [ -f "$dll" ] || return
  check_version_resource "$name" "$dll"
  # The tools in the zip carry one too.
  if ci_build "$name" qelc-probe qelc-stun-server; then
    check_version_resource "$name" "$root/build/$name/bin/qelc-probe.exe"
    check_version_resource "$name" "$root/build/$name/bin/qelc-stun-server.exe"
  else
    fail "$name: the tools do not build"
  fi
  check_dll_characteristics "$name" "$dll" "$3"
  check_import_libraries "$name"
}

check_windows mingw-x64 pei-x86-64 x64
check_windows mingw-x86 pei-i386 x86
# mingw-w64's GCC, a user's compiler, links the same table (its unload test
# is ci/steps/mingw-gcc.sh); the rest above is the shipped build's.
check_dll mingw-gcc-x64 pei-x86-64 ""
check_dll mingw-gcc-x86 pei-i386 yes
check_so
exit $status
