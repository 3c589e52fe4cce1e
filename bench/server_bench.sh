#!/usr/bin/env bash
# Lua HTTP server benchmark: wrk on loopback, with kept connections (wrk's
# default, as browsers and client libraries do) and with "Connection: close",
# against
#   - a Node.js http server answering "hi" (the yardstick),
#   - a plain ZoHttpServer handler answering "hi",
#   - the REST function echo through the service dispatcher,
#   - echo again while 24 requests are parked by long pull.
# Prints requests/s and the ratio to Node in the same mode. Every run is bounded (BENCH_SECONDS,
# default 10) and every server this script starts is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${BENCH_SECONDS:-10}
threads=${BENCH_THREADS:-2}
connections=${BENCH_CONNECTIONS:-16}
bench=server_bench

if ! command -v wrk >/dev/null; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get install -y -qq --no-install-recommends wrk
fi
. bench/lua_servers.sh

# rate MODE URL: requests/s that wrk reports, MODE keep or close; wrk's
# error lines go to stderr.
rate() {
  local out close=()
  [ "$1" = close ] && close=(-H "Connection: close")
  out=$(wrk -t"$threads" -c"$connections" -d"${seconds}s" "${close[@]}" "$2")
  grep -E "Socket errors|Non-2xx" <<<"$out" | sed "s|^|server_bench: $1 $2: |" >&2 || true
  awk '/^Requests\/sec:/ { print $2 }' <<<"$out"
}

cat > "$tmp/node_hi.js" <<'JS'
const http = require("http");
const fs = require("fs");
const server = http.createServer((req, res) => {
  res.writeHead(200, { "Content-Type": "text/html; charset=UTF-8", "Content-Length": 2 });
  res.end("hi");
});
server.listen(0, "127.0.0.1", () => fs.writeFileSync(process.argv[2], server.address().port + "\n"));
JS
node "$tmp/node_hi.js" "$tmp/node.port" & pids+=($!)
"$build/bin/zohost" bench/server_bench.lua hi "$tmp/hi.port" & pids+=($!)
"$build/bin/zohost" bench/server_bench.lua rest "$tmp/rest.port" & pids+=($!)
node_port=$(wait_port "$tmp/node.port")
hi_port=$(wait_port "$tmp/hi.port")
rest_port=$(wait_port "$tmp/rest.port")
echo_url="http://127.0.0.1:$rest_port/bench/echo?a=1"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
row() { printf '%-36s %12.0f %8s\n' "$1" "$2" "$(ratio "$2" "$3")"; }

for mode in keep close; do
  node_rate=$(rate $mode "http://127.0.0.1:$node_port/")
  hi_rate=$(rate $mode "http://127.0.0.1:$hi_port/")
  echo_rate=$(rate $mode "$echo_url")
  # 24 requests parked by long pull hold every async slot of the first block.
  for _ in $(seq 24); do
    curl -s -o /dev/null "http://127.0.0.1:$rest_port/bench/park" & pids+=($!)
  done
  sleep 1
  parked_rate=$(rate $mode "$echo_url")
  released=$(curl -s "http://127.0.0.1:$rest_port/bench/release" | grep -Eo '[0-9]+' | head -1)

  [ $mode = keep ] && title="kept connections" || title="Connection: close"
  printf '%-36s %12s %8s\n' "server ($title)" "requests/s" "to Node"
  row "Node.js http, \"hi\"" "$node_rate" "$node_rate"
  row "ZoHttpServer handler, \"hi\"" "$hi_rate" "$node_rate"
  row "RestAPI echo" "$echo_rate" "$node_rate"
  row "RestAPI echo, 24 parked by long pull" "$parked_rate" "$node_rate"
  echo "parked requests answered at the end: $released"
  echo
done
