#!/usr/bin/env bash
# The HTTP client against curl on loopback, in the same run; medians of
# ROUNDS rounds (default 5). nginx serves the small file and the download
# (keep-alive, over http and https); the tests' fixture takes the uploads.
#   1. 1000 sequential GETs of a 1 KiB file, http and https (goals: ratio
#      <= 1.2 and <= 1.5 against one curl process reusing its connection)
#   2. 640 GETs with 64 in flight against curl -Z --parallel-max 64 (goal: <= 1)
#   3. a 100 MiB download: ZoHttpClient.get against curl -o /dev/null (goal: <= 1.2)
#   4. a 100 MB postMultipart against curl -F (goal: <= 2)
#   5. a 1 GiB postMultipart: zohost's peak resident memory (goal: < 64 MiB)
#      and its time against curl -F
#   6. 16 gets of a URL that answers after 1 s, started together (goal: about 1 s)
# Our figures are timed inside zohost, curl's as the whole process (its
# start costs a few milliseconds); curl -F is told not to wait for a
# 100 Continue, which the fixture never sends. nginx's access log counts the
# connections each side used for the sequential GETs.
# Usage: bench/client_bench.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build}
rounds=${ROUNDS:-5}
zohost=$root/$build/bin/zohost
python=/usr/bin/python3
nginx=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$zohost" ] || { echo "client_bench: build first ($zohost missing)" >&2; exit 1; }
[ -x "$nginx" ] || { echo "client_bench: nginx is missing" >&2; exit 1; }
export ZOHOST_TOOLKIT_PATH=$root/$build/lib

work=$(mktemp -d)
fixture_pid=""
cleanup() {
  [ -n "$fixture_pid" ] && kill "$fixture_pid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  sleep 0.2
  rm -rf "$work"
}
trap cleanup EXIT
bound="timeout 600"

"$python" tests/lua/fixtures/http_fixture.py --parent $$ >"$work/ports" &
fixture_pid=$!
for _ in $(seq 100); do grep -q ports "$work/ports" 2>/dev/null && break; sleep 0.05; done
read -r _ port _ < "$work/ports"
sink=http://127.0.0.1:$port

# nginx on two free loopback ports, plain and TLS, with a certificate for
# localhost that both clients trust.
read -r http_port https_port < <("$python" -c '
import socket
s = [socket.socket() for _ in range(2)]
for x in s: x.bind(("127.0.0.1", 0))
print(*(x.getsockname()[1] for x in s))')
mkdir -p "$work/www" "$work/tmp"
head -c 1024 /dev/urandom >"$work/www/1k.bin"
head -c $((100 * 1024 * 1024)) /dev/urandom >"$work/www/100m.bin"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
  -subj /CN=localhost -addext subjectAltName=DNS:localhost 2>/dev/null
cat >"$work/nginx.conf" <<EOF
$([ "$(id -u)" -eq 0 ] && echo "user root;")
worker_processes 4;
daemon on;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  log_format connection '\$connection';
  access_log $work/access.log connection;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  keepalive_requests 100000;
  sendfile on;
  server {
    listen 127.0.0.1:$http_port;
    listen 127.0.0.1:$https_port ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    root $work/www;
  }
}
EOF
"$nginx" -c "$work/nginx.conf" -p "$work"
for _ in $(seq 100); do [ -s "$work/nginx.pid" ] && break; sleep 0.05; done
plain=http://127.0.0.1:$http_port
secure=https://localhost:$https_port

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
elapsed() { local s=$(date +%s.%N); "$@" >/dev/null; echo "$(date +%s.%N) - $s" | bc -l; }
ours() { SSL_CERT_FILE=$work/cert.pem $bound "$zohost" bench/client_bench.lua "$@"; }
# curl_config FILE URL N: a curl config that gets URL N times into /dev/null.
curl_config() {
  for _ in $(seq "$3"); do printf 'url = "%s"\noutput = /dev/null\n' "$2"; done >"$1"
}
# connections COMMAND...: the number of nginx connections that COMMAND used.
connections() {
  : >"$work/access.log"
  "$@" >/dev/null
  sleep 0.3
  sort -u "$work/access.log" | wc -l
}

n=1000
curl_config "$work/plain.cfg" "$plain/1k.bin" $n
curl_config "$work/secure.cfg" "$secure/1k.bin" $n
ours_http=$(for _ in $(seq "$rounds"); do ours sequential "$plain/1k.bin" $n | awk '{ print $2 }'; done | median)
curl_http=$(for _ in $(seq "$rounds"); do elapsed $bound curl -sS -K "$work/plain.cfg"; done | median)
ours_https=$(for _ in $(seq "$rounds"); do ours sequential "$secure/1k.bin" $n | awk '{ print $2 }'; done | median)
curl_https=$(for _ in $(seq "$rounds"); do elapsed $bound curl -sS --cacert "$work/cert.pem" -K "$work/secure.cfg"; done | median)
ours_conns=$(connections ours sequential "$plain/1k.bin" $n)
curl_conns=$(connections $bound curl -sS -K "$work/plain.cfg")
ours_tls_conns=$(connections ours sequential "$secure/1k.bin" $n)
curl_tls_conns=$(connections $bound curl -sS --cacert "$work/cert.pem" -K "$work/secure.cfg")

par=640
curl_config "$work/parallel.cfg" "$plain/1k.bin" $par
ours_par=$(for _ in $(seq "$rounds"); do ours parallel "$plain/1k.bin" $par 64 | awk '{ print $2 }'; done | median)
curl_par=$(for _ in $(seq "$rounds"); do elapsed $bound curl -sS --no-progress-meter -Z --parallel-max 64 -K "$work/parallel.cfg"; done | median)

ours_dl=$(ours download "$plain/100m.bin" "$rounds" | awk '{ print $2 }' | median)
curl_dl=$(for _ in $(seq "$rounds"); do elapsed $bound curl -sS -o /dev/null "$plain/100m.bin"; done | median)

mid=$work/mid.bin
head -c $((100 * 1000 * 1000)) /dev/urandom >"$mid"
ours_mid=$(for _ in $(seq "$rounds"); do ours upload "$sink/sink" "$mid" | awk '/upload_seconds/ { print $2 }'; done | median)
curl_mid=$(for _ in $(seq "$rounds"); do elapsed $bound curl -sS -H Expect: -F "file=@$mid;filename=big.bin" "$sink/sink"; done | median)
rm -f "$mid"

big=$work/big.bin
head -c $((1024 * 1024 * 1024)) /dev/urandom >"$big"
upload=$(ours upload "$sink/sink" "$big")
ours_up=$(awk '/upload_seconds/ { print $2 }' <<<"$upload")
ours_rss=$(awk '/peak_rss_kib/ { print $2 }' <<<"$upload")
curl_up=$(elapsed $bound curl -sS -H Expect: -F "file=@$big;filename=big.bin" "$sink/sink")
rm -f "$big"

one=$(ours parallel "$sink/slow?s=1" 1 | awk '{ print $2 }')
sixteen=$(ours parallel "$sink/slow?s=1" 16 | awk '{ print $2 }')

ratio() { echo "$1 / $2" | bc -l; }
# row WORKLOAD OURS CURL GOAL: one line of the table, in seconds.
row() { printf '%-44s %9.3fs %9.3fs %8.2f  %s\n' "$1" "$2" "$3" "$(ratio "$2" "$3")" "$4"; }
printf '%-44s %10s %10s %8s  %s\n' workload net_client curl ratio goal
row "1000 sequential GETs, http (median of $rounds)" "$ours_http" "$curl_http" "<= 1.2"
row "1000 sequential GETs, https (median of $rounds)" "$ours_https" "$curl_https" "<= 1.5"
row "640 GETs, 64 in flight (median of $rounds)" "$ours_par" "$curl_par" "<= 1.0"
row "100 MiB download (median of $rounds)" "$ours_dl" "$curl_dl" "<= 1.2"
row "100 MB postMultipart (median of $rounds)" "$ours_mid" "$curl_mid" "<= 2.0"
row "1 GiB postMultipart upload" "$ours_up" "$curl_up" "(reported)"
printf '%-44s %8.1fMiB %10s %8s  %s\n' "  peak resident memory of zohost" "$(echo "$ours_rss / 1024" | bc -l)" "-" "-" "< 64 MiB"
row "16 concurrent gets of a 1 s URL (vs one)" "$sixteen" "$one" "about 1"
echo
echo "nginx connections for $n sequential GETs: http net_client $ours_conns, curl $curl_conns;" \
  "https net_client $ours_tls_conns, curl $curl_tls_conns"
