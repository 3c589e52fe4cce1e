# bench/static_servers.sh, sourced by the benchmarks that serve one folder
# with zoserve, nginx and lighttpd: installs the tools named in BENCH_TOOLS
# when they are missing, builds zoserve in release mode (build-bench), makes
# the work folder $work (a 1 KiB and a 10 MiB file in $work/www), stops the
# processes in $pids and removes $work on exit (kept with BENCH_KEEP_WORK=1,
# for the servers' logs and syscalls.sh's strace outputs), and writes each
# peer's configuration. Run from the top of the source tree.
need=()
for tool in ${BENCH_TOOLS:-wrk nginx lighttpd}; do command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || need+=("$tool"); done
if [ ${#need[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
LIGHTTPD=$(command -v lighttpd || echo /usr/sbin/lighttpd)

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench -j"$(( $(nproc) < 8 ? $(nproc) : 8 ))" --target zoserve >/dev/null

work=$(mktemp -d /tmp/bench_static_XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  [ -n "${BENCH_KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/www"
head -c 1024 /dev/urandom > "$work/www/1k.bin"
head -c 10485760 /dev/urandom > "$work/www/10m.bin"
chmod -R a+rX "$work"  # nginx's workers run as another user

free_port() { "${PYTHON:-/usr/bin/python3}" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# nginx_conf FILE PORT WORKERS [EVENTS [MAIN]]: nginx's configuration as
# Debian deploys it (its /etc/nginx/nginx.conf: sendfile and tcp_nopush on,
# the keep-alive defaults, worker_connections 768, mime types and gzip, which
# leaves the .bin files alone), with our own paths, no access log (zoserve
# keeps none either), WORKERS worker processes, the block EVENTS and the
# main-context lines MAIN.
nginx_conf() {
  local file=$1 port=$2 workers=$3 events=${4:-worker_connections 768;} main=${5:-}
  cat > "$file" <<CONF
worker_processes $workers;
$main
daemon off;
pid $file.pid;
error_log $file.err;
events { $events }
http {
  sendfile on;
  tcp_nopush on;
  types_hash_max_size 2048;
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  access_log off;
  gzip on;
  client_body_temp_path $work/nginx_tmp;
  server { listen 127.0.0.1:$port; root $work/www; }
}
CONF
}

# lighttpd_conf FILE PORT: Debian's /etc/lighttpd/lighttpd.conf as shipped
# (its modules, parse options, feature flags and mime types), with our own
# folder, port and logs in place of its paths, user and IPv6 socket.
lighttpd_conf() {
  local file=$1 port=$2 shipped=/etc/lighttpd/lighttpd.conf
  if [ -r "$shipped" ]; then
    grep -Ev '^[[:space:]]*(server\.(document-root|upload-dirs|errorlog|pid-file|username|groupname|port)[[:space:]]*=|include_shell "/usr/share/lighttpd/use-ipv6\.pl)' \
      "$shipped" > "$file"
  else
    : > "$file"
  fi
  cat >> "$file" <<CONF
server.document-root = "$work/www"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$work/lighttpd.err"
CONF
}
