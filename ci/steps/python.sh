#!/bin/bash
# The Python package, proven from an installed copy: installs the native
# build into a temporary prefix, installs python/ into a venv over Debian's
# setuptools and pytest (no package index is used), then runs the package's
# tests, mypy --strict and the example against the installed library and the
# bundled server on loopback. Reuses build/native of ci/test-all.sh when it exists.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
source ci/builds.sh
source tests/support/bundled_server.sh
build="$root/build/native"
# Debian's interpreter: its dist-packages hold setuptools and pytest.
python=/usr/bin/python3
[ -x "$python" ] || python=python3

# Everything, so that the install finds all it installs.
ci_build native

tmp=$(mktemp -d)
cleanup() {
  bundled_servers_stop
  rm -rf "$tmp"
}
trap cleanup EXIT

prefix="$tmp/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
# lib/ or lib/<multiarch>/, whichever the install rules chose; the build
# tree itself until it has install rules.
find_one() {  # name, directories...
  local name=$1; shift
  { find "$@" -name "$name" \( -type f -o -type l \) -not -path '*/CMakeFiles/*' 2>/dev/null || true; } | sort | head -1
}
library=$(find_one libqelclient.so.1 "$prefix")
server=$(find_one qelc-stun-server "$prefix")
if [ -z "$library" ]; then
  echo "python: nothing installed yet, using the build tree"
  library=$(find_one libqelclient.so.1 "$build")
fi
[ -n "$server" ] || server=$(find_one qelc-stun-server "$build/bin")
if [ -z "$library" ] || [ -z "$server" ]; then
  echo "python: library ($library) or server ($server) not found" >&2
  exit 1
fi
echo "python: library $library, server $server"

"$python" -m venv --system-site-packages "$tmp/venv"
venv_python="$tmp/venv/bin/python"
# From a copy, so that the build leaves nothing in the source tree.
cp -r "$root/python" "$tmp/source"
"$venv_python" -m pip install --quiet --no-index --no-build-isolation --disable-pip-version-check "$tmp/source"
# The tests must import the installed copy, not the source tree.
installed=$(cd "$tmp" && "$venv_python" -c 'import qelclient; print(qelclient.__file__)')
case "$installed" in "$tmp/venv/"*) ;; *) echo "python: imported $installed, not the venv's copy" >&2; exit 1 ;; esac

(cd "$root/python" && "$venv_python" -m pytest -p no:cacheprovider -q \
  --qelc-library="$library" --qelc-server="$server" tests)
# The package is typed (py.typed): its annotations must hold for its users.
"$python" -m mypy --strict --no-incremental "$root/python/src/qelclient"

# The example finds the library by the loader's search, as an installed one is.
bundled_server_start "$tmp/server" "$server" --quiet || { echo "python: the server did not start" >&2; exit 1; }
port=$bundled_server_port
output=$(cd "$tmp" && LD_LIBRARY_PATH="$(dirname "$library")" "$venv_python" "$root/examples/python/get_mapping.py" \
  127.0.0.1 "$port" --timeout 5)
echo "$output"
grep -Eq '^local 0\.0\.0\.0:[0-9]+ is seen as 127\.0\.0\.1:[0-9]+$' <<<"$output"
output=$(cd "$tmp" && LD_LIBRARY_PATH="$(dirname "$library")" "$venv_python" \
  "$root/examples/python/get_mapping_async.py" 127.0.0.1 "$port" --timeout 5)
echo "$output"
grep -Eq '^local 0\.0\.0\.0:[0-9]+ is seen as 127\.0\.0\.1:[0-9]+$' <<<"$output"

# Cancelled by asyncio.wait_for against a silent server, the program ends at
# once, not after the library's 9.5 s of retransmissions.
bundled_server_start "$tmp/silent" "$server" --quiet --script silent ||
  { echo "python: the silent server did not start" >&2; exit 1; }
silent_port=$bundled_server_port
started=$(date +%s%N)
status=0
(cd "$tmp" && LD_LIBRARY_PATH="$(dirname "$library")" timeout 30 "$venv_python" \
  "$root/examples/python/get_mapping_async.py" 127.0.0.1 "$silent_port" --timeout 0.5) 2>"$tmp/err" || status=$?
elapsed_ms=$(( ($(date +%s%N) - started) / 1000000 ))
echo "python: cancelled after 0.5 s, the asyncio example ended after ${elapsed_ms} ms: $(cat "$tmp/err")"
if [ "$status" != 1 ] || ! grep -q '^no answer within 0.5 s$' "$tmp/err" || [ "$elapsed_ms" -ge 5000 ]; then
  echo "python: the cancelled asyncio example gave status $status after ${elapsed_ms} ms" >&2
  exit 1
fi
