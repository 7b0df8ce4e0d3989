#!/bin/bash
# Installs what the project needs from Debian's archive, only what is missing.
#   ci/install-deps.sh              everything: all targets, tests, fuzzing, benchmarks
#   ci/install-deps.sh --native     just the native build (the probe and its server)
set -euo pipefail
native=(cmake ninja-build g++ googletest libgtest-dev)
all=("${native[@]}" clang libclang-rt-14-dev libbenchmark-dev pkg-config \
     mingw-w64 g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix \
     binutils-mingw-w64-x86-64 binutils-mingw-w64-i686 wine wine64 wine32:i386 \
     nftables iproute2 python3 valgrind strace libnice-dev stun-client stun-server coturn)
all+=(python3-venv python3-pip python3-setuptools python3-pytest python3-mypy)
all+=(lintian llvm lld dpkg-dev file gdb)
all+=(python3-uvloop)
all+=(systemd)
all+=(clang-16 lld-16 llvm-16)
if [ "${1:-}" = --native ]; then wanted=("${native[@]}"); else wanted=("${all[@]}"); fi
need=()
for pkg in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need+=("$pkg")
done
[ ${#need[@]} -eq 0 ] && exit 0
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
if printf '%s\n' "${need[@]}" | grep -q ':i386$'; then
  dpkg --print-foreign-architectures | grep -qx i386 || $SUDO dpkg --add-architecture i386
fi
echo "installing: ${need[*]}"
$SUDO apt-get update -qq
# No daemon from a package (the STUN server's) may start while installing.
DEBIAN_FRONTEND=noninteractive RUNLEVEL=1 $SUDO apt-get install -y -qq --no-install-recommends "${need[@]}"
