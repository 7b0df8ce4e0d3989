#!/bin/bash
# Proves the install as a user meets it: installs the native build into a
# temporary prefix and builds and runs the C example (CMake package and
# pkg-config) and the C++ example from there against the installed STUN
# server; builds the Debian packages, checks them with lintian (no warning
# beyond a first upload's), compares the symbols file with the library,
# builds the C example from their unpacked files, installs them with dpkg
# (as root) and imports the Python package with the system's library; for
# each Windows architecture
# installs the DLL, makes the zip, checks the PDB of the -dbg zip against
# the DLL, links the C example with mingw-w64 and
# an MSVC-style host with lld-link against QELClient.lib, and runs both
# under Wine. Reuses the builds of ci/test-all.sh when they exist.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
source ci/builds.sh
source tests/support/bundled_server.sh
work=$(mktemp -d)
checks="$root/build/install-check"   # example builds and their Wine prefixes, kept between runs
packages="$root/build/packages"
installed=()   # packages this step installed, purged again on the way out
cleanup() {
  bundled_servers_stop
  if [ ${#installed[@]} -gt 0 ]; then dpkg --purge "${installed[@]}" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$checks" "$packages"

step() { echo "--- install: $*"; }
fail() { echo "install: FAILED: $*" >&2; exit 1; }

# Starts an installed server on 127.0.0.1 with the options given and puts its
# port into $port; it stops by itself after two minutes at the latest.
start_server() {  # server binary, name, options...
  local binary=$1 name=$2; shift 2
  bundled_server_start "$work/$name" "$binary" --quiet "$@" || fail "$name server did not start"
  port=$bundled_server_port
}

# Runs a command that must print a line matching a pattern and exit with a code.
expect() {  # exit code, pattern, command...
  local code=$1 pattern=$2; shift 2
  local out rc=0
  out=$("$@" 2>&1) || rc=$?
  echo "$out"
  [ "$rc" -eq "$code" ] || fail "$* exited $rc, expected $code"
  grep -Eq "$pattern" <<<"$out" || fail "$* printed no line matching '$pattern'"
}

build_example() {  # example folder, build dir, cmake args...
  local src=$1 dir=$2; shift 2
  { cmake -S "$src" -B "$dir" -G Ninja "$@" >/dev/null && cmake --build "$dir" >/dev/null; } || fail "building $src in $dir"
}

configure() {  # build dir, cmake args...
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; fail "configure of $dir"; }
}

# --- a user's first build: nothing but the compiler and CMake
step "configure, build and install with no optional dependency"
minimal="$root/build/minimal"
rm -rf "$minimal"
none=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
      -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON)
cmake -S "$root" -B "$minimal" "${none[@]}" >"$work/minimal.log" 2>&1 || { cat "$work/minimal.log"; fail "the plain configure"; }
grep 'QELClient:' "$work/minimal.log"
# The README's plain line builds the library and its commands, nothing else.
grep -q 'QELClient: the library and its commands only' "$work/minimal.log" || fail "the plain configure builds more"
cmake --build "$minimal" -j 8 >/dev/null || fail "the plain build"
cmake --install "$minimal" --prefix "$work/minimal-prefix" >/dev/null || fail "the plain install"
# AUTO says which part is left out for lack of what.
# (Fuzzing is never chosen by AUTO, so it has no line.)
cmake -S "$root" -B "$work/auto" "${none[@]}" -DQELC_BUILD_TESTS=AUTO -DQELC_BUILD_BENCH=AUTO \
  >"$work/auto.log" 2>&1 || { cat "$work/auto.log"; fail "the AUTO configure"; }
[ "$(grep -c 'QELClient:.*left out' "$work/auto.log")" -eq 2 ] || { cat "$work/auto.log"; fail "expected one line for each part left out"; }
# A part asked for by name fails the configure with that one line.
if cmake -S "$root" -B "$work/insist" "${none[@]}" -DQELC_BUILD_TESTS=ON >"$work/insist.log" 2>&1; then
  fail "QELC_BUILD_TESTS=ON without GoogleTest configured"
fi
grep -q 'QELC_BUILD_TESTS=ON but GoogleTest not found' "$work/insist.log" || { cat "$work/insist.log"; fail "no clear message"; }

# --- the native install into a temporary prefix
native="$root/build/native"
ci_build native qelclient qelc-probe qelc-stun-server || fail "the native build"
prefix="$work/prefix"
step "cmake --install into a temporary prefix"
cmake --install "$native" --prefix "$prefix" >/dev/null
for f in include/qelclient.h include/qelclient.hpp lib/libqelclient.so lib/libqelclient.so.1 \
         lib/cmake/QELClient/QELClientConfig.cmake lib/cmake/QELClient/QELClientConfigVersion.cmake \
         lib/pkgconfig/qelclient.pc bin/qelc-probe bin/qelc-stun-server share/man/man3/qelclient.h.3; do
  [ -e "$prefix/$f" ] || fail "the install lacks $f"
done
# One page per function of the header and per helper, each clean for groff.
for page in $(sed -nE 's/^QELC_(API|INLINE) .*\b(QELC_[A-Za-z]+)\(.*/\2/p' "$prefix/include/qelclient.h"); do
  [ -e "$prefix/share/man/man3/$page.3" ] || fail "no manual page $page(3)"
done
for page in "$prefix"/share/man/man3/*.3; do
  warnings=$(cd "$prefix/share/man" && LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
done
echo "manual pages: $(ls "$prefix/share/man/man3" | wc -l) in man3, no groff warning"

step "a C89 program prints a code's name through the installed header"
cat >"$work/name.c" <<'C'
#include <qelclient.h>
#include <stdio.h>
int main(void) { printf("%s: %s\n", QELC_ErrorName(0x20010003), QELC_ErrorMeaning(0x20010003)); return 0; }
C
cc -std=c89 -pedantic-errors -Wall -Werror -I"$prefix/include" "$work/name.c" -o "$work/name"
expect 0 '^QELC_ERROR_NO_ANSWER: no usable answer' "$work/name"

start_server "$prefix/bin/qelc-stun-server" ok; ok_port=$port
start_server "$prefix/bin/qelc-stun-server" error --script error --error 401 --phrase Unauthorized; error_port=$port
start_server "$prefix/bin/qelc-stun-server" silent --script silent; silent_port=$port

step "C example through find_package(QELClient)"
ex="$checks/native-c"
build_example examples/c "$ex" -DCMAKE_PREFIX_PATH="$prefix"
expect 0 '^mapped 127\.0\.0\.1:[0-9]+$' "$ex/qelc-example-c" 127.0.0.1 "$ok_port"
expect 1 '^server error 401: Unauthorized *$' "$ex/qelc-example-c" 127.0.0.1 "$error_port"
expect 1 '\(0x20020191\) QELC_ERROR_SERVER_BASE\+code: the server answered' "$ex/qelc-example-c" 127.0.0.1 "$error_port"

step "C example through pkg-config"
flags=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs qelclient)
libdir=$(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --variable=libdir qelclient)
# shellcheck disable=SC2086
cc -std=c99 -Wall -Werror examples/c/main.c $flags -Wl,-rpath,"$libdir" -o "$work/example-c-pc"
expect 0 '^mapped 127\.0\.0\.1:[0-9]+$' "$work/example-c-pc" localhost "$ok_port"

step "C++ example with the installed qelclient.hpp"
ex="$checks/native-cpp"
build_example examples/cpp "$ex" -DCMAKE_PREFIX_PATH="$prefix"
expect 0 '^mapped 127\.0\.0\.1:[0-9]+$' "$ex/qelc-example-cpp" 127.0.0.1 "$ok_port"
expect 1 '^server error 401: Unauthorized *$' "$ex/qelc-example-cpp" 127.0.0.1 "$error_port"
expect 3 '^cancelled$' "$ex/qelc-example-cpp" 127.0.0.1 "$silent_port" --cancel-after 300
expect 2 '^usage: ' "$ex/qelc-example-cpp" 127.0.0.1 "$ok_port" --cancel-after soon
expect 2 '^bad port ' "$work/example-c-pc" 127.0.0.1 "${ok_port}x"

step "the installed probe"
expect 0 '127\.0\.0\.1' "$prefix/bin/qelc-probe" 127.0.0.1 "$ok_port"

step "the README's C snippet, as pasted, against the installed library"
snippet="$work/snippet.c"
awk '/^## Calling it from C/ { section = 1 } section && /^```c$/ { inside = 1; next }
     inside && /^```$/ { exit } inside' README.md >"$snippet"
[ -s "$snippet" ] || fail "no C snippet under 'Calling it from C' in README.md"
snippet_main="$work/snippet_main.c"
cat >"$snippet_main" <<'C'
#include <qelclient.h>
int ask_mapping(QELC_SOCKET sock, uint32_t* address, uint16_t* port, uint32_t* error);
int main(void) { uint32_t a, e; uint16_t p; return ask_mapping(QELC_INVALID_SOCKET, &a, &p, &e) || e != 87; }
C
cc -std=c11 -Wall -Wextra -Werror -pedantic -I"$prefix/include" "$snippet" "$snippet_main" -L"$prefix/lib" -lqelclient \
  -Wl,-rpath,"$prefix/lib" -o "$work/snippet" || fail "the README's snippet does not compile with gcc"
"$work/snippet" || fail "the README's snippet does not give 87 for an invalid socket"

# --- Debian packages
step "Debian packages"
pkgbuild="$root/build/package"
mkdir -p "$pkgbuild"
CFLAGS="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
LDFLAGS="$(dpkg-buildflags --get LDFLAGS) -Wl,-z,now" \
  configure "$pkgbuild" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DQELC_DEBIAN_LAYOUT=ON \
    -DQELC_BUILD_TESTS=OFF -DQELC_BUILD_BENCH=OFF -DQELC_BUILD_FUZZ=OFF
cmake --build "$pkgbuild" >/dev/null
rm -f "$packages"/*.deb
(cd "$pkgbuild" && cpack -G DEB -B "$work/cpack" >/dev/null) || fail "cpack -G DEB"
mv "$work"/cpack/*.deb "$packages"/
debroot="$work/debroot"
for deb in "$packages"/*.deb; do
  echo "$(basename "$deb"):"
  dpkg-deb -c "$deb" | awk '{ print "  " $6 ($7 ? " " $7 " " $8 : "") }'
  dpkg-deb -x "$deb" "$debroot"
done
if command -v lintian >/dev/null; then
  # Errors and warnings fail the step, but for the one every first upload
  # has (its changelog closes no bug); the rest is printed.
  lintian --fail-on error,warning --suppress-tags initial-upload-closes-no-bugs --tag-display-limit 0 \
    "$packages"/*.deb || fail "lintian reports errors or warnings"
else
  echo "install: lintian is not installed; the packages are not checked"
fi
runtime_deb=$(ls "$packages"/libqelclient1_*.deb)
control=$(dpkg-deb --ctrl-tarfile "$runtime_deb" | tar -t)
grep -qx './triggers' <<<"$control" || fail "libqelclient1 has no ldconfig trigger"
if grep -Eqx './(postinst|postrm)' <<<"$control"; then fail "libqelclient1 has maintainer scripts beside the trigger"; fi
[ -n "$(dpkg-deb -f "$runtime_deb" Homepage)" ] || fail "libqelclient1 has no Homepage"
# The symbols file lists exactly what the library exports.
mkdir -p "$work/gensymbols/debian"
dpkg-deb -x "$runtime_deb" "$work/gensymbols/root"
(cd "$work/gensymbols" && dpkg-gensymbols -v"$(dpkg-deb -f "$runtime_deb" Version | cut -d- -f1)" -plibqelclient1 -Proot \
  -e"$(ls root/usr/lib/*/libqelclient.so.1.*)" -I"$root/cmake/debian/libqelclient1.symbols" -O"$work/gensymbols/out" -c4) \
  || fail "cmake/debian/libqelclient1.symbols differs from the library's exports"
python_deb=$(ls "$packages"/python3-qelclient_*_all.deb)
[ "$(dpkg-deb -f "$python_deb" Version | cut -d- -f1)" = "$(sed -nE 's/^version = "(.*)"/\1/p' python/pyproject.toml)" ] \
  || fail "python3-qelclient's version is not python/pyproject.toml's"

step "C example from the unpacked packages (find_package and pkg-config)"
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
ex="$checks/deb-c"
build_example examples/c "$ex" -DCMAKE_PREFIX_PATH="$debroot/usr"
expect 0 '^mapped 127\.0\.0\.1:[0-9]+$' "$ex/qelc-example-c" 127.0.0.1 "$ok_port"
grep -qx 'prefix=/usr' "$debroot/usr/lib/$multiarch/pkgconfig/qelclient.pc" || fail "the system qelclient.pc does not say prefix=/usr"
flags=$(PKG_CONFIG_PATH="$debroot/usr/lib/$multiarch/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$debroot" pkg-config --cflags --libs qelclient)
# shellcheck disable=SC2086
cc -std=c99 -Wall -Werror examples/c/main.c $flags -o "$work/example-c-deb"
expect 0 '^mapped 127\.0\.0\.1:[0-9]+$' env LD_LIBRARY_PATH="$debroot/usr/lib/$multiarch" "$work/example-c-deb" 127.0.0.1 "$ok_port"
expect 0 '127\.0\.0\.1' env LD_LIBRARY_PATH="$debroot/usr/lib/$multiarch" "$debroot/usr/bin/qelc-probe" 127.0.0.1 "$ok_port"

step "the Debian packages installed with dpkg; Python with the system's library"
if [ "$(id -u)" -ne 0 ]; then
  echo "install: not root; dpkg -i is left out"
else
  for p in libqelclient1 libqelclient-dev qelclient-tools python3-qelclient; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || installed+=("$p")
  done
  dpkg -i "$packages"/*.deb >/dev/null || fail "dpkg -i of the packages"
  [ -d /usr/lib/python3/dist-packages/qelclient/__pycache__ ] || fail "python3-qelclient was not byte-compiled"
  # Isolated mode and a neutral folder: only the installed package can be found.
  cat >"$work/system.py" <<'PY'
import socket, sys
import qelclient
assert qelclient.__file__.startswith("/usr/lib/python3/dist-packages/"), qelclient.__file__
with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
    m = qelclient.get_address(s, "127.0.0.1", int(sys.argv[1]))
maps = open("/proc/self/maps").read()
assert "/usr/lib/" in maps and "libqelclient.so.1" in maps, "the library is not the system's"
print("python3-qelclient: mapped", m.address, m.port, "through", qelclient.__file__)
PY
  # Debian's own Python, whatever else the PATH has first.
  expect 0 '^python3-qelclient: mapped 127\.0\.0\.1 ' env -u LD_LIBRARY_PATH -u PYTHONPATH sh -c 'cd / && /usr/bin/python3 -I "$0" "$1"' "$work/system.py" "$ok_port"
  expect 0 'import qelclient.: ok' env -u LD_LIBRARY_PATH -u PYTHONPATH sh -c 'cd / && /usr/bin/python3 -I -c "import qelclient" && echo "python3 -c \"import qelclient\": ok"'
  expect 0 '^mapped 127\.0\.0\.1:[0-9]+$' env -u LD_LIBRARY_PATH sh -c 'cc -std=c99 -Wall -Werror "$0" $(pkg-config --cflags --libs qelclient) -o "$1" && "$1" 127.0.0.1 "$2"' \
    examples/c/main.c "$work/example-c-system" "$ok_port"
  if [ ${#installed[@]} -gt 0 ]; then
    dpkg --purge "${installed[@]}" >/dev/null || fail "dpkg --purge"
    [ ! -e /usr/lib/python3/dist-packages/qelclient ] || fail "the purge left /usr/lib/python3/dist-packages/qelclient"
    installed=()
  fi
fi

# --- the server as a service: the unit checked offline, then started as its
# ExecStart starts it (the arguments from the settings file, an unprivileged
# user, no capabilities) and asked for a mapping
step "the server's systemd unit and its settings"
unit="$debroot/usr/lib/systemd/system/qelc-stun-server.service"
defaults="$debroot/etc/default/qelc-stun-server"
tools_deb=$(ls "$packages"/qelclient-tools_*.deb)
[ -f "$unit" ] && [ -f "$defaults" ] || fail "qelclient-tools lacks the unit or /etc/default/qelc-stun-server"
dpkg-deb --ctrl-tarfile "$tools_deb" | tar -xO ./conffiles | grep -qx /etc/default/qelc-stun-server ||
  fail "/etc/default/qelc-stun-server is not a conffile"
# Not enabled by the package: no maintainer script at all.
if dpkg-deb --ctrl-tarfile "$tools_deb" | tar -t | grep -Eqx './(postinst|prerm|postrm|preinst)'; then
  fail "qelclient-tools has maintainer scripts: the unit must stay disabled until the administrator enables it"
fi
svc="$work/service"
mkdir -p "$svc"
sed -e "s#/usr/bin/qelc-stun-server#$debroot/usr/bin/qelc-stun-server#" -e "s#/etc/default/qelc-stun-server#$defaults#g" \
  "$unit" >"$svc/qelc-stun-server.service"
systemd-analyze verify --man=no "$svc/qelc-stun-server.service" || fail "systemd-analyze verify of the unit"
exposure=$(systemd-analyze security --offline=true "$svc/qelc-stun-server.service" 2>&1 |
  sed -nE 's/.*Overall exposure level for [^:]*: ([0-9.]+) .*/\1/p')
echo "systemd-analyze security --offline=true: exposure $exposure"
awk -v e="$exposure" 'BEGIN { exit !(e != "" && e < 2.0) }' || fail "the unit's exposure is ${exposure:-unknown}, not below 2.0"
# Shipped as it is, the settings name no address and the start is refused.
pre=$(sed -nE "s/^ExecStartPre=\/bin\/sh -c '(.*)'$/\1/p" "$unit")
[ -n "$pre" ] || fail "the unit has no ExecStartPre that checks the address"
expect 1 'set QELC_STUN_LISTEN in /etc/default/qelc-stun-server' env -i sh -c 'set -a; . "$0"; sh -c "$1"' "$defaults" "$pre"
# The administrator's edit: an address (loopback here), the options as shipped.
svc_port=$(python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sed "s/^QELC_STUN_LISTEN=.*/QELC_STUN_LISTEN=127.0.0.1:$svc_port/" "$defaults" >"$svc/settings"
# ExecStart as systemd expands it: an unbraced $VAR splits into words.
cmd=()
read -r -a words <<<"$(sed -n 's/^ExecStart=//p' "$unit")"
for w in "${words[@]}"; do
  if [[ $w =~ ^\$([A-Za-z_][A-Za-z0-9_]*)$ ]]; then
    value=$(env -i sh -c 'set -a; . "$0"; printenv "$1"' "$svc/settings" "${BASH_REMATCH[1]}" || true)
    read -r -a parts <<<"$value"
    cmd+=("${parts[@]}")
  else
    cmd+=("$w")
  fi
done
[ "${cmd[0]}" = /usr/bin/qelc-stun-server ] || fail "ExecStart runs ${cmd[0]}, not /usr/bin/qelc-stun-server"
cmd[0]="$debroot/usr/bin/qelc-stun-server"
echo "ExecStart: ${cmd[*]}"
as_service=()
if [ "$(id -u)" -eq 0 ]; then
  # The unpacked package must be reachable for that user.
  chmod 755 "$work"
  as_service=(setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all --bounding-set=-all --no-new-privs --)
else
  as_service=(setpriv --no-new-privs --)
fi
"${as_service[@]}" "${cmd[@]}" >"$svc/out" 2>&1 &
svc_pid=$!
servers+=("$svc_pid")
for _ in $(seq 200); do
  grep -q '^listening on ' "$svc/out" && break
  kill -0 "$svc_pid" 2>/dev/null || { cat "$svc/out"; fail "the service's server did not start"; }
  sleep 0.02
done
if [ "$(id -u)" -eq 0 ]; then
  grep -Eq '^Uid:\s+65534\s' "/proc/$svc_pid/status" || fail "the service's server does not run as 65534"
  grep -Eq '^CapEff:\s+0+$' "/proc/$svc_pid/status" || fail "the service's server has capabilities"
fi
expect 0 '127\.0\.0\.1' env LD_LIBRARY_PATH="$debroot/usr/lib/$multiarch" "$debroot/usr/bin/qelc-probe" 127.0.0.1 "$svc_port"
# The counters on SIGUSR1 (systemctl reload) and at the stop.
kill -USR1 "$svc_pid"
for _ in $(seq 200); do grep -q ' stats now total: ' "$svc/out" && break; sleep 0.02; done
grep -Eq ' stats now total: requests [1-9][0-9]* answered [1-9]' "$svc/out" || { cat "$svc/out"; fail "no counters on SIGUSR1"; }
kill -TERM "$svc_pid"
rc=0
wait "$svc_pid" || rc=$?
[ "$rc" -eq 0 ] || { cat "$svc/out"; fail "the service's server exited $rc on SIGTERM"; }
grep -q ' stats at-exit total: ' "$svc/out" || fail "no counters at exit"
cat "$svc/out"

# --- Windows: install, zip, mingw example and MSVC-style host under Wine
windows() {  # build name, toolchain of the examples (mingw-w64's GCC, as a user's), clang msvc triple, zip suffix
  local name=$1 toolchain=$2 triple=$3
  local dir="$root/build/$name" winprefix="$work/$name"
  step "$name: install and zip"
  ci_build "$name" QELClient qelc_msvc_implib qelc-probe qelc-stun-server || fail "$name: the build"
  cmake --install "$dir" --prefix "$winprefix" >/dev/null
  for f in bin/QELClient.dll include/qelclient.h include/qelclient.hpp lib/QELClient.def lib/libQELClient.dll.a lib/QELClient.lib \
           lib/cmake/QELClient/QELClientConfig.cmake lib/pkgconfig/qelclient.pc; do
    [ -e "$winprefix/$f" ] || fail "$name: the install lacks $f"
  done
  rm -f "$packages"/QELClient-*-"$4".zip "$packages"/QELClient-*-"$4"-dbg.zip
  (cd "$dir" && cpack -G ZIP -B "$work/cpack-$name" >/dev/null) || fail "$name: cpack -G ZIP"
  mv "$work/cpack-$name"/*.zip "$packages"/
  local zip dbgzip
  zip=$(ls "$packages"/QELClient-*-"$4".zip) || fail "$name: no zip"
  dbgzip=$(ls "$packages"/QELClient-*-"$4"-dbg.zip) || fail "$name: no -dbg zip beside the zip"
  python3 -m zipfile -l "$zip"
  python3 -m zipfile -l "$dbgzip"
  # Each zip holds one folder named after the package, the same in both, so
  # that the -dbg zip unpacks over the other; every entry appears once.
  local top
  top=$(basename "$zip" .zip)
  python3 - "$zip" "$dbgzip" "$top" <<'PY' || fail "$name: the zips are not laid out as one folder, each entry once"
import sys, zipfile
for path in sys.argv[1:3]:
    names = zipfile.ZipFile(path).namelist()
    outside = [n for n in names if n.split("/")[0] != sys.argv[3]]
    twice = sorted({n for n in names if names.count(n) > 1})
    if outside or twice:
        sys.exit("%s: outside %s/: %s; twice: %s" % (path, sys.argv[3], outside, twice))
PY
  # The zip stands on its own: what a Windows reader needs, in their line ends.
  python3 -m zipfile -e "$zip" "$work/$name-zip"
  python3 -m zipfile -e "$dbgzip" "$work/$name-zip"
  local unpacked="$work/$name-zip/$top"
  for f in bin/QELClient.dll bin/qelc-probe.exe bin/qelc-stun-server.exe include/qelclient.h lib/QELClient.def \
           lib/libQELClient.dll.a lib/QELClient.lib README.txt LICENSE.txt bin/QELClient.dll.debug bin/QELClient.pdb; do
    [ -e "$unpacked/$f" ] || fail "$name: the zips lack $f"
  done
  for f in README.txt LICENSE.txt; do
    python3 -c 'import sys; d = open(sys.argv[1], "rb").read(); sys.exit(d.count(b"\n") == 0 or d.count(b"\r\n") != d.count(b"\n"))' \
      "$unpacked/$f" || fail "$name: $f does not have CRLF line ends"
  done
  # Every code the header names is explained to the zip's reader.
  local codes
  codes=$(sed -n 's/^ *X(\(QELC_[A-Z_]*\), .*/\1/p' include/qelclient.h)
  [ "$(wc -w <<<"$codes")" -ge 20 ] || fail "cannot read the result codes of include/qelclient.h"
  for code in $codes QELC_ERROR_SERVER_BASE; do
    grep -q "$code" "$unpacked/README.txt" || fail "$name: README.txt does not explain $code"
  done
  # The shipped DLL is stripped and finds its debug file by name.
  objdump -h "$unpacked/bin/QELClient.dll" | grep -q '\.debug_info' && fail "$name: the zip's DLL is not stripped"
  objdump -s -j .gnu_debuglink "$unpacked/bin/QELClient.dll" | grep -q 'QELClient.dll.de' ||
    fail "$name: the zip's DLL does not name its debug file"
  gdb -batch -ex 'info line QELC_GetAddress' "$unpacked/bin/QELClient.dll" 2>&1 | grep -q 'exports.cpp' ||
    fail "$name: gdb does not find the DLL's debug information from the -dbg zip"
  # It names the sources relative to the source tree, never by this machine's folders.
  if grep -qaF "$root" "$unpacked/bin/QELClient.dll.debug"; then fail "$name: the debug file records $root"; fi
  # The PDB is the shipped DLL's own (the GUID and age of its debug
  # directory), gives each export its lines and records no build path.
  step "$name: the PDB in the -dbg zip"
  local pdb="$unpacked/bin/QELClient.pdb" llvm16=/usr/lib/llvm-16/bin
  if grep -qaF "$root" "$pdb" || strings -a -el "$pdb" | grep -qF "$root"; then fail "$name: the PDB records $root"; fi
  python3 - "$unpacked/bin/QELClient.dll" "$pdb" "$llvm16" <<'PY' || fail "$name: the PDB does not describe the zip's DLL"
import re, subprocess, sys
dll, pdb, bin_ = sys.argv[1:4]
run = lambda *a: subprocess.run([bin_ + "/" + a[0], *a[1:]], check=True, capture_output=True, text=True).stdout
debug_dir = run("llvm-readobj", "--coff-debug-directory", dll)
raw = re.search(r"PDBGUID: \(([0-9A-F ]+)\)", debug_dir).group(1).split()
b = bytes(int(x, 16) for x in raw)
guid = "{%s-%s-%s-%s-%s}" % (b[3::-1].hex(), b[5:3:-1].hex(), b[7:5:-1].hex(), b[8:10].hex(), b[10:].hex())
age = re.search(r"PDBAge: (\d+)", debug_dir).group(1)
name = re.search(r"PDBFileName: (.*)", debug_dir).group(1).strip()
summary = run("llvm-pdbutil", "dump", "-summary", pdb)
pdb_guid = re.search(r"GUID: (\{[0-9A-F-]+\})", summary).group(1)
pdb_age = re.search(r"Age: (\d+)", summary).group(1)
assert name == "QELClient.pdb", "the DLL names its PDB as %r" % name
assert guid.upper() == pdb_guid and age == pdb_age, "DLL %s age %s, PDB %s age %s" % (guid.upper(), age, pdb_guid, pdb_age)
# Each export's procedure record, and a line block of the same module that
# covers its first byte.
symbols = run("llvm-pdbutil", "dump", "-symbols", pdb)
lines = run("llvm-pdbutil", "dump", "-l", pdb)
def modules(text):
    return dict((m.group(1), m.group(2)) for m in re.finditer(r"(?ms)^\s*Mod (\d+) \|(.*?)(?=^\s*Mod \d+ \||\Z)", text))
sym_mods, line_mods = modules(symbols), modules(lines)
exports = ["QELC_Init", "QELC_Shutdown", "QELC_Free", "QELC_GetAddress", "QELC_GetServerErrorPhrase"]
for export in exports:
    found = [(mod, m) for mod, text in sym_mods.items()
             for m in re.finditer(r"S_GPROC32 \[size = \d+\] `_?%s(@\d+)?`\s+parent = \d+, end = \d+, addr = (\d+):(\d+)" % export, text)]
    assert len(found) == 1, "%s: %d procedure records" % (export, len(found))
    mod, m = found[0]
    section, offset = int(m.group(2)), int(m.group(3))
    blocks = [(int(s, 16), int(lo, 16), int(hi, 16))
              for s, lo, hi in re.findall(r"([0-9A-F]{4}):([0-9A-F]{8})-([0-9A-F]{8}), line/addr entries = [1-9]", line_mods.get(mod, ""))]
    assert any(s == section and lo <= offset < hi for s, lo, hi in blocks), "%s has no line records" % export
    print("PDB: %s at %04X:%08X has lines in %s" % (export, section, offset, line_mods[mod].split("`")[1]))
print("PDB: GUID %s age %s, as the DLL's debug directory" % (pdb_guid, pdb_age))
# The only folders it names are the toolchain's own (its headers, libraries
# and linker, the same on every builder); the project's are relative.
data = open(pdb, "rb").read()
folders = {m.group(0).rsplit(b"/", 1)[0].decode() for m in re.finditer(rb"(?<![\w.\\/-])/(?:[\w.+-]+/)+[\w.+-]*", data)}
toolchain = re.compile(r"/usr/(lib/gcc/|lib/llvm-16/|(x86_64|i686)-w64-mingw32/)")
others = sorted(f for f in folders if not toolchain.match(f + "/"))
assert not others, "the PDB names folders of the build machine: %s" % others
print("PDB: folders named: %s" % " ".join(sorted({"/".join(f.split("/")[:4]) for f in folders})))
PY
  if [ "$4" = win32 ]; then
    for f in qelc-probe.exe qelc-stun-server.exe; do
      grep -q 'large address aware' <<<"$(objdump -p "$unpacked/bin/$f")" || fail "$name: $f is not large-address-aware"
    done
  fi

  # The short import format is what MSVC's librarian writes: one import
  # member per function, each naming the DLL's export as link.exe needs it.
  local readobj
  readobj=$(llvm-readobj "$winprefix/lib/QELClient.lib")
  [ "$(grep -c 'Format: COFF-import-file' <<<"$readobj")" -eq 5 ] || fail "$name: QELClient.lib lacks five short imports"
  if [ "$4" = win32 ]; then
    [ "$(grep -c 'Name type: undecorate' <<<"$readobj")" -eq 5 ] || fail "$name: x86 imports are not undecorated"
    grep -q 'Symbol: _QELC_GetAddress@28' <<<"$readobj" || fail "$name: no _QELC_GetAddress@28"
  else
    [ "$(grep -c 'Name type: name' <<<"$readobj")" -eq 5 ] || fail "$name: x64 imports are not by name"
  fi

  local ex="$checks/$name-c" cc_prefix=x86_64-w64-mingw32
  [ "$4" = win32 ] && cc_prefix=i686-w64-mingw32
  step "$name: C example with mingw-w64 against libQELClient.dll.a"
  build_example examples/c "$ex" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain" -DCMAKE_PREFIX_PATH="$winprefix"
  cp "$winprefix/bin/QELClient.dll" "$ex/"
  expect 0 '^mapped 127\.0\.0\.1:[0-9]+' sh "$root/cmake/wine-run.sh" "$ex/qelc-example-c.exe" 127.0.0.1 "$ok_port"
  expect 1 '^server error 401: Unauthorized' sh "$root/cmake/wine-run.sh" "$ex/qelc-example-c.exe" 127.0.0.1 "$error_port"

  step "$name: the README's C snippet with $cc_prefix-gcc against libQELClient.dll.a"
  "$cc_prefix-gcc" -std=c11 -Wall -Wextra -Werror -pedantic -I"$winprefix/include" "$snippet" "$snippet_main" \
    "$winprefix/lib/libQELClient.dll.a" -lws2_32 -o "$ex/snippet.exe" || fail "$name: the README's snippet does not compile"
  sh "$root/cmake/wine-run.sh" "$ex/snippet.exe" || fail "$name: the README's snippet does not give 87 for an invalid socket"

  # README.txt's C snippets as the zip ships them: each indented block that
  # starts with an #include is a file of its own, compiled with the zip's
  # header; the one with main() is linked, and the function-pointer types
  # must take the header's functions as they are (on x86, __stdcall).
  step "$name: README.txt's C snippets with $cc_prefix-gcc"
  local snippets="$work/$name-readme-snippets"
  rm -rf "$snippets" && mkdir -p "$snippets"
  tr -d '\r' <"$unpacked/README.txt" | awk -v dir="$snippets" '
    !inside && /^  #include / { inside = 1; n++ }
    inside && /^[^ ]/ { inside = 0 }
    inside { sub(/^  /, ""); print > (dir "/snippet" n ".c") }'
  local count=0 snippet_c types
  for snippet_c in "$snippets"/snippet*.c; do
    [ -e "$snippet_c" ] || break
    count=$((count + 1))
    types=$(sed -nE 's/^typedef .*\(QELC_CALL \*(QELC_[A-Za-z]+)_fn\).*/\1/p' "$snippet_c")
    if [ -n "$types" ]; then
      { echo "int qelc_snippet_types_match(void) {"
        for t in $types; do echo "  ${t}_fn check_$t = $t; (void)check_$t;"; done
        echo "  return 1;"; echo "}"; } >>"$snippet_c"
    fi
    "$cc_prefix-gcc" -std=c11 -Wall -Wextra -Werror -pedantic -I"$unpacked/include" -c "$snippet_c" \
      -o "${snippet_c%.c}.o" || fail "$name: README.txt's snippet $(basename "$snippet_c") does not compile"
    if grep -q '^int main(void)' "$snippet_c"; then
      "$cc_prefix-gcc" "${snippet_c%.c}.o" "$unpacked/lib/libQELClient.dll.a" -lws2_32 -o "${snippet_c%.c}.exe" ||
        fail "$name: README.txt's program does not link"
    fi
  done
  [ "$count" -ge 3 ] || fail "$name: README.txt has $count C snippets, expected the program, the loader and the phrase"
  # Its CMake lines, after a target of that name: the DLL lands beside it.
  local cmake_app="$work/$name-readme-cmake"
  mkdir -p "$cmake_app"
  cp "$(grep -l "^int main(void)" "$snippets"/snippet*.c | head -n 1)" "$cmake_app/app.c"
  { echo "cmake_minimum_required(VERSION 3.21)"; echo "project(app C)"; echo "add_executable(app app.c)"
    tr -d '\r' <"$unpacked/README.txt" | sed -n '/^CMake: configure with/,/^[^ ]/{/^  /s/^  //p}'; } >"$cmake_app/CMakeLists.txt"
  build_example "$cmake_app" "$cmake_app/build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$toolchain" -DCMAKE_PREFIX_PATH="$unpacked"
  [ -f "$cmake_app/build/QELClient.dll" ] || fail "$name: README.txt's CMake lines do not put QELClient.dll beside the program"

  # Under Wine from the unpacked zip alone: its probe, through its DLL, asks
  # the server it starts from its own bin folder.
  step "$name: the zip's probe and server under Wine"
  rm -rf "$ex/zip"
  python3 -m zipfile -e "$zip" "$ex/zip"
  expect 0 'mapped to 127\.0\.0\.1:[0-9]+|127\.0\.0\.1:[0-9]+' sh "$root/cmake/wine-run.sh" "$ex/zip/$top/bin/qelc-probe.exe"
  expect 0 '"ok": true' sh "$root/cmake/wine-run.sh" "$ex/zip/$top/bin/qelc-probe.exe" --json 127.0.0.1 "$ok_port"

  step "$name: MSVC-style host linked by lld-link against QELClient.lib"
  mkdir -p "$work/$name-stub"
  # The freestanding compile has no C library; the header needs only wchar_t.
  printf '#include <stddef.h>\n' >"$work/$name-stub/wchar.h"
  clang --target="$triple" -ffreestanding -O1 -I"$winprefix/include" -isystem "$work/$name-stub" \
    -c examples/mingw/msvc_host.c -o "$work/$name-msvc_host.obj"
  lld-link /nologo /entry:entry /subsystem:console /nodefaultlib "$work/$name-msvc_host.obj" \
    "$winprefix/lib/QELClient.lib" /out:"$ex/msvc_host.exe"
  local rc=0
  sh "$root/cmake/wine-run.sh" "$ex/msvc_host.exe" || rc=$?
  [ "$rc" -eq 0 ] || fail "$name: the MSVC-style host exited $rc"
  echo "$name: MSVC-style host passed"

  # The zip's QELClient.def as link.exe and lld-link take it (/def:): a DLL
  # of five stubs linked with it exports the same names and ordinals as
  # QELClient.dll, and the import library written beside it serves the
  # MSVC-style host as QELClient.lib does.
  step "$name: lld-link /def: with the zip's QELClient.def"
  local stubs="$work/$name-stubs"
  mkdir -p "$stubs"
  cat >"$stubs/stubs.c" <<'C'
#define QELC_BUILDING_LIBRARY
#include <qelclient.h>
int QELC_CALL QELC_Init(uint32_t v, uint64_t* h) { (void)v; (void)h; return 0; }
int QELC_CALL QELC_Shutdown(uint64_t h) { (void)h; return 0; }
int QELC_CALL QELC_Free(uint64_t h) { (void)h; return 0; }
int QELC_CALL QELC_GetAddress(uint64_t h, const QELC_WCHAR* s, uint16_t p, QELC_SOCKET k, uint32_t* a, uint16_t* m) {
  (void)h; (void)s; (void)p; (void)k; (void)a; (void)m; return 0;
}
int QELC_CALL QELC_GetServerErrorPhrase(uint64_t h, QELC_WCHAR* b, uint32_t* z) { (void)h; (void)b; (void)z; return 0; }
C
  clang --target="$triple" -ffreestanding -O1 -I"$unpacked/include" -isystem "$work/$name-stub" -c "$stubs/stubs.c" \
    -o "$stubs/stubs.obj" || fail "$name: the stubs do not compile"
  lld-link /nologo /dll /noentry /nodefaultlib "$stubs/stubs.obj" /def:"$unpacked/lib/QELClient.def" \
    /out:"$stubs/QELClient.dll" /implib:"$stubs/QELClient.lib" || fail "$name: lld-link refuses the zip's QELClient.def"
  # (lld-link leaves an unnamed slot for ordinal 0.)
  local exports_of='llvm-readobj --coff-exports "$0" | grep -E "^ +(Ordinal|Name):" | paste - - | grep -v "Name: *$"'
  [ "$(sh -c "$exports_of" "$stubs/QELClient.dll")" = "$(sh -c "$exports_of" "$unpacked/bin/QELClient.dll")" ] ||
    fail "$name: a DLL linked with the zip's QELClient.def exports other names or ordinals than QELClient.dll"
  mkdir -p "$stubs/run" && cp "$unpacked/bin/QELClient.dll" "$stubs/run/"
  lld-link /nologo /entry:entry /subsystem:console /nodefaultlib "$work/$name-msvc_host.obj" \
    "$stubs/QELClient.lib" /out:"$stubs/run/msvc_host.exe" || fail "$name: the host does not link with the written QELClient.lib"
  rc=0
  sh "$root/cmake/wine-run.sh" "$stubs/run/msvc_host.exe" || rc=$?
  [ "$rc" -eq 0 ] || fail "$name: the MSVC-style host linked with lld-link's import library exited $rc"
  echo "$name: lld-link took QELClient.def; its import library serves the host"
}
windows mingw-x64 toolchain-mingw-x86_64.cmake x86_64-pc-windows-msvc win64
windows mingw-x86 toolchain-mingw-i686.cmake i686-pc-windows-msvc win32
echo "install: every check passed; packages in build/packages"
