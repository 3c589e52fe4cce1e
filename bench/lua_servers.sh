# bench/lua_servers.sh, sourced by the benchmarks that run zohost servers
# beside Node.js (server_bench.sh, websocket_bench.sh): needs node, builds
# in release mode into $build (build-bench), makes the work folder $tmp,
# stops the processes in $pids and removes $tmp on exit (one that is not
# gone 5 s after SIGTERM is named and killed), and gives wait_port. Run from the top of the source tree; $bench names the
# benchmark in messages.
command -v node >/dev/null || { echo "$bench: node is needed for the yardstick" >&2; exit 2; }

build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j8 >/dev/null

tmp=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then
      echo "$bench: $(tr '\0' ' ' < "/proc/$pid/cmdline") did not stop within 5 s of SIGTERM" >&2
      kill -9 "$pid" 2>/dev/null || true
    fi
  done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# wait_port FILE: the port a server wrote into FILE.
wait_port() {
  for _ in $(seq 100); do
    [ -s "$1" ] && { head -1 "$1"; return; }
    sleep 0.05
  done
  echo "$bench: no port in $1" >&2
  exit 1
}
