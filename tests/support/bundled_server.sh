# Sourced: the bundled STUN server (qelc-stun-server) as a process of a test
# script or a CI step, started on a free loopback port and ready once it has
# written that port to its port file. Every shell script of the tree that
# starts the server starts it here; bundled_servers_stop (from the EXIT trap)
# ends them all.
bundled_server_pids=()

# bundled_server_start STEM SERVER [OPTION...]: runs SERVER on 127.0.0.1:0
# with the options given (--quiet or --log FILE among them), its port file
# STEM.port and its output in STEM.out, and puts its port into
# bundled_server_port. Fails, showing that output, when the server exits or
# writes no port within 20 s (Wine's first start of a program is slow); the
# lifetime bounds a server that the script fails to stop.
bundled_server_start() {
  local stem=$1 server=$2 pid
  shift 2
  rm -f "$stem.port"
  "$server" 127.0.0.1:0 --port-file "$stem.port" --lifetime 120000 "$@" >"$stem.out" 2>&1 &
  pid=$!
  bundled_server_pids+=("$pid")
  bundled_server_port=
  for _ in $(seq 1000); do
    # The file can be seen before its digits are in it.
    if [ -s "$stem.port" ]; then
      bundled_server_port=$(cat "$stem.port")
      case $bundled_server_port in '' | *[!0-9]*) ;; *) return 0 ;; esac
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.02
  done
  cat "$stem.out" >&2
  echo "$server did not start: no port in $stem.port" >&2
  return 1
}

bundled_servers_stop() {
  local pid
  for pid in "${bundled_server_pids[@]}"; do { kill "$pid" && wait "$pid"; } 2>/dev/null || true; done
  bundled_server_pids=()
}
