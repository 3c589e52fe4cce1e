#!/usr/bin/env bash
# Serves one folder with zoserve, nginx and lighttpd side by side on loopback
# and measures them with wrk: a 1 KiB and a 10 MiB file, with keep-alive and
# with "Connection: close", first on all cores, then with each server pinned
# to one core. Prints requests/s (MB/s for the large file) and the ratio of
# zoserve to each peer. Every server it starts is stopped on exit.
#   bench/compare_static.sh            (DURATION=10s by default)
set -euo pipefail
cd "$(dirname "$0")/.."
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-64}

need=()
for tool in wrk nginx lighttpd; do command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || need+=("$tool"); done
if [ ${#need[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
LIGHTTPD=$(command -v lighttpd || echo /usr/sbin/lighttpd)

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j"$(nproc)" --target zoserve >/dev/null

work=$(mktemp -d /tmp/bench_static_XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/www"
head -c 1024 /dev/urandom > "$work/www/1k.bin"
head -c 10485760 /dev/urandom > "$work/www/10m.bin"
chmod -R a+rX "$work"  # nginx's workers run as another user

free_port() { "${PYTHON:-/usr/bin/python3}" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# start_servers PIN: PIN is a taskset prefix ("" or "taskset -c 0").
start_servers() {
  local pin=$1 workers=$2
  pids=()
  zport=$(free_port); nport=$(free_port); lport=$(free_port)
  $pin build-bench/bin/zoserve -document_root "$work/www" -listening_ports "127.0.0.1:$zport" \
      -num_threads 64 -enable_keep_alive yes > "$work/zoserve.out" 2>&1 &
  pids+=($!)
  cat > "$work/nginx.conf" <<CONF
worker_processes $workers;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { }
http {
  sendfile on;
  access_log off;
  client_body_temp_path $work/nginx_tmp;
  server { listen 127.0.0.1:$nport; root $work/www; }
}
CONF
  $pin "$NGINX" -c "$work/nginx.conf" -p "$work" &
  pids+=($!)
  cat > "$work/lighttpd.conf" <<CONF
server.document-root = "$work/www"
server.bind = "127.0.0.1"
server.port = $lport
server.errorlog = "$work/lighttpd.err"
CONF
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
  out=$($wrk_pin wrk -t4 -c"$CONNECTIONS" -d"$DURATION" "${header[@]}" "http://127.0.0.1:$port/$file")
  if echo "$out" | grep -q 'Non-2xx'; then echo "error replies from port $port: $(echo "$out" | grep Non-2xx)" >&2; fi
  if [ "$file" = 10m.bin ]; then
    echo "$out" | awk '/^Transfer\/sec/ { v=$2; if (v ~ /GB/) { sub("GB","",v); v*=1024 } else sub("MB","",v); printf "%.0f", v }'
  else
    echo "$out" | awk '/^Requests\/sec/ { printf "%.0f", $2 }'
  fi
}

run_round() {
  local title=$1
  printf '\n%s (%s, %d connections)\n' "$title" "$DURATION" "$CONNECTIONS"
  printf '%-22s %12s %12s %12s %10s %10s\n' "case" zoserve nginx lighttpd "z/nginx" "z/lighttpd"
  for file in 1k.bin 10m.bin; do
    for mode in keep-alive close; do
      z=$(measure "$zport" "$file" "$mode"); n=$(measure "$nport" "$file" "$mode"); l=$(measure "$lport" "$file" "$mode")
      unit="req/s"; [ "$file" = 10m.bin ] && unit="MB/s"
      printf '%-22s %12s %12s %12s %10s %10s\n' "$file $mode ($unit)" "$z" "$n" "$l" \
        "$(awk -v a="$z" -v b="$n" 'BEGIN { printf (b > 0 ? "%.2f" : "-"), a / b }')" \
        "$(awk -v a="$z" -v b="$l" 'BEGIN { printf (b > 0 ? "%.2f" : "-"), a / b }')"
    done
  done
}

wrk_pin=""
start_servers "" auto
run_round "All cores"
stop_servers

wrk_pin="taskset -c 1-4"
start_servers "taskset -c 0" 1
run_round "Each server on core 0, wrk on cores 1-4"
stop_servers
