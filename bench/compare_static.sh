#!/usr/bin/env bash
# Serves one folder with zoserve, nginx and lighttpd side by side on loopback
# and measures them with wrk: a 1 KiB and a 10 MiB file, with keep-alive and
# with "Connection: close", first on all cores, then with each server pinned
# to core 0 and wrk on the others. zoserve runs with its default num_threads
# (10) and with 64, nginx as Debian deploys it, lighttpd as Debian ships it.
# Prints requests/s (MB/s for the large file) and the ratio of each zoserve
# to each peer; then holds 10,000 kept-alive connections (one request each)
# against zoserve and nginx and prints each server's RSS rise and thread
# count. Each round begins with a second of unmeasured load on each
# server. Every server it starts is stopped on exit. The first line tells how
# many cores the run had; on a machine of two the pinned round gives wrk the
# one core left, with fewer wrk threads.
#   bench/compare_static.sh            (DURATION=5s per case, HELD=10000 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
DURATION=${DURATION:-5s}
CONNECTIONS=${CONNECTIONS:-64}
HELD=${HELD:-10000}
cores=$(nproc)
wrk_threads=$(( cores > 8 ? 4 : (cores > 2 ? cores / 2 : 1) ))
# The pinned round: the server on core 0, wrk on up to four of the others.
load_cores="1-$(( cores > 5 ? 4 : (cores > 1 ? cores - 1 : 1) ))"
[ "$cores" -le 2 ] && load_cores=1
pinned_threads=$(( cores > 5 ? 4 : (cores > 2 ? cores - 1 : 1) ))
echo "compare_static: $cores cores; wrk with $wrk_threads threads (all cores), $pinned_threads on cores $load_cores (pinned)"

. bench/static_servers.sh

# start_servers PIN WORKERS: PIN is a taskset prefix ("" or "taskset -c 0"),
# WORKERS nginx's worker_processes. zoserve runs twice: with its default
# num_threads (10) and with 64.
start_servers() {
  local pin=$1 workers=$2 threads
  pids=()
  z10port=$(free_port); z64port=$(free_port); nport=$(free_port); lport=$(free_port)
  for threads in 10 64; do
    local port_var="z${threads}port"
    $pin build-bench/bin/zoserve -document_root "$work/www" -listening_ports "127.0.0.1:${!port_var}" \
        -num_threads "$threads" -enable_keep_alive yes > "$work/zoserve-$threads.out" 2>&1 &
    pids+=($!)
  done
  nginx_conf "$work/nginx.conf" "$nport" "$workers"
  $pin "$NGINX" -c "$work/nginx.conf" -p "$work" &
  pids+=($!)
  lighttpd_conf "$work/lighttpd.conf" "$lport"
  $pin "$LIGHTTPD" -D -f "$work/lighttpd.conf" &
  pids+=($!)
  sleep 1
}

stop_servers() { cleanup_pids=("${pids[@]}"); for pid in "${cleanup_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done; pids=(); }

# measure PORT FILE CLOSE: prints requests/s, or MB/s for the large file.
measure() {
  local port=$1 file=$2 close=$3 out
  local header=()
  [ "$close" = close ] && header=(-H "Connection: close")
  out=$($wrk_pin wrk -t"$wrk_threads" -c"$CONNECTIONS" -d"$DURATION" "${header[@]}" "http://127.0.0.1:$port/$file")
  if echo "$out" | grep -q 'Non-2xx'; then echo "error replies from port $port: $(echo "$out" | grep Non-2xx)" >&2; fi
  if [ "$file" = 10m.bin ]; then
    echo "$out" | awk '/^Transfer\/sec/ { v=$2; if (v ~ /GB/) { sub("GB","",v); v*=1024 } else sub("MB","",v); printf "%.0f", v }'
  else
    echo "$out" | awk '/^Requests\/sec/ { printf "%.0f", $2 }'
  fi
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf (b > 0 ? "%.2f" : "-"), a / b }'; }

run_round() {
  local title=$1
  printf '\n%s (%s, %d connections)\n' "$title" "$DURATION" "$CONNECTIONS"
  printf '%-26s %10s %10s %10s %10s %8s %8s %8s %8s\n' "case" zoserve-10 zoserve-64 nginx lighttpd \
    "z10/ngx" "z64/ngx" "z10/lig" "z64/lig"
  # A second of the load first, unmeasured, for each server: a server's
  # first second (cold caches, its first file watches) would otherwise
  # count against whichever server is measured first.
  local port
  for port in "$z10port" "$z64port" "$nport" "$lport"; do
    DURATION=1s measure "$port" 1k.bin keep-alive > /dev/null
  done
  for file in 1k.bin 10m.bin; do
    for mode in keep-alive close; do
      z10=$(measure "$z10port" "$file" "$mode"); z64=$(measure "$z64port" "$file" "$mode")
      n=$(measure "$nport" "$file" "$mode"); l=$(measure "$lport" "$file" "$mode")
      unit="req/s"; [ "$file" = 10m.bin ] && unit="MB/s"
      printf '%-26s %10s %10s %10s %10s %8s %8s %8s %8s\n' "$file $mode ($unit)" "$z10" "$z64" "$n" "$l" \
        "$(ratio "$z10" "$n")" "$(ratio "$z64" "$n")" "$(ratio "$z10" "$l")" "$(ratio "$z64" "$l")"
    done
  done
}

# rss_threads PID: the resident KiB and the threads of PID and its children
# (nginx's worker).
rss_threads() {
  local rss=0 threads=0 p
  for p in "$1" $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    rss=$(( rss + $(awk '/^VmRSS:/ { print $2 }' /proc/"$p"/status) ))
    threads=$(( threads + $(awk '/^Threads:/ { print $2 }' /proc/"$p"/status) ))
  done
  echo "$rss $threads"
}

# held NAME PID PORT: $HELD connections to PORT each send one kept-alive
# request and read its reply; prints a row of how many were answered, the
# RSS rise and the threads of the server process PID while all are held, and
# how long the server takes to exit on SIGTERM with all of them open.
held() {
  local name=$1 pid=$2 port=$3 before after threads start stop_ms client
  read -r before _ < <(rss_threads "$pid")
  rm -f "$work/held.ready"
  "${PYTHON:-/usr/bin/python3}" tests/support/held_clients.py "$port" "$HELD" "$work/held.ready" \
      --get /1k.bin > "$work/held.out" &
  client=$!
  while [ ! -e "$work/held.ready" ] && kill -0 "$client" 2>/dev/null; do sleep 0.05; done
  read -r after threads < <(rss_threads "$pid")
  start=$(date +%s%N)
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  stop_ms=$(( ($(date +%s%N) - start) / 1000000 ))
  wait "$client" || true
  printf '%-10s %10s %14s %8s %8s\n' "$name" "$(head -1 "$work/held.out")" $(( after - before )) \
    "$threads" "$stop_ms"
}

held_round() {
  printf '\n%d kept-alive connections held (one 1 KiB request each)\n' "$HELD"
  printf '%-10s %10s %14s %8s %8s\n' server answered "RSS rise KiB" threads "stop ms"
  local zport nport zpid npid
  zport=$(free_port); nport=$(free_port)
  build-bench/bin/zoserve -document_root "$work/www" -listening_ports "127.0.0.1:$zport" \
      -num_threads 64 -enable_keep_alive yes -max_connections $(( HELD + 100 )) > "$work/zoserve.held" 2>&1 &
  zpid=$!; pids+=($zpid)
  nginx_conf "$work/nginx-held.conf" "$nport" 1 "worker_connections $(( HELD + 100 ));" \
    "worker_rlimit_nofile $(( HELD * 2 + 100 ));"
  "$NGINX" -c "$work/nginx-held.conf" -p "$work" &
  npid=$!; pids+=($npid)
  sleep 1
  held zoserve "$zpid" "$zport"
  held nginx "$npid" "$nport"
  stop_servers
}

wrk_pin=""
start_servers "" auto
run_round "All cores"
stop_servers

wrk_pin="taskset -c $load_cores"
wrk_threads=$pinned_threads
start_servers "taskset -c 0" 1
run_round "Each server on core 0, wrk on cores $load_cores"
stop_servers

held_round
