#!/usr/bin/env bash
# WebSocket echo benchmark on loopback, both servers in the same run:
#   - Node.js with the ws package from npm (the yardstick), deployed as its
#     README shows: a plain WebSocketServer that sends each message back as
#     it came, permessage-deflate off (ws's default);
#   - the echo of bench/websocket_bench.lua: a ZoHttpService with its two
#     engine workers, as examples/main.lua serves its own.
# bench/ws_load (C++, libwslay's frames, epoll) measures
#   - echo round trips per second on one connection (one message in flight),
#   - messages per second over 100 connections, one message in flight on
#     each (WINDOW, default 1),
# with 32-byte text messages (SIZE), each case BENCH_SECONDS (default 5)
# after a warm-up of half a second, ROUNDS times (default 3) taking turns
# between the servers, and prints the medians of the rates, the median of
# the rounds' ratios ours / Node (and each round's), the median round trip
# and each server's CPU time per message. Then each server
# holds HELD (default 10,000) idle WebSockets (tests/support/idle_websockets.py)
# beside a probe's echo: its RSS rise and the slowest echo. ws is installed
# with npm into NODE_WS_DIR (default ~/.cache/net_client/node-ws) when it is
# not there. Every server this script starts is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${BENCH_SECONDS:-5}
rounds=${ROUNDS:-3}
size=${SIZE:-32}
window=${WINDOW:-1}
many=100
held=${HELD:-10000}
bench=websocket_bench
ws_dir=${NODE_WS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/net_client/node-ws}

if [ ! -f "$ws_dir/node_modules/ws/package.json" ]; then
  command -v npm >/dev/null || { echo "websocket_bench: npm is needed to install ws" >&2; exit 2; }
  mkdir -p "$ws_dir"
  npm install --prefix "$ws_dir" --no-audit --no-fund --silent ws@8 >&2
fi
ws_version=$(node -p "require('$ws_dir/node_modules/ws/package.json').version")

# The idle WebSockets' descriptors, on both sides.
ulimit -n "$(ulimit -Hn)"
python=/usr/bin/python3
[ -x "$python" ] || python=python3

. bench/lua_servers.sh
if [ ! -x "$build/ws_load" ] || [ bench/ws_load.cpp -nt "$build/ws_load" ]; then
  c++ -std=c++17 -O2 -Wall -Wextra -o "$build/ws_load" bench/ws_load.cpp -lwslay -lcrypto -pthread
fi

cat > "$tmp/node_echo.js" <<'JS'
const { WebSocketServer } = require(process.argv[2] + "/node_modules/ws");
const fs = require("fs");
const wss = new WebSocketServer({ host: "127.0.0.1", port: 0 });
wss.on("connection", (ws) => {
  ws.on("message", (data, isBinary) => ws.send(data, { binary: isBinary }));
});
wss.on("listening", () => fs.writeFileSync(process.argv[3], wss.address().port + "\n"));
JS
node "$tmp/node_echo.js" "$ws_dir" "$tmp/node.port" & pids+=($!)
node_pid=$!
"$build/bin/zohost" bench/websocket_bench.lua "$tmp/ours.port" & pids+=($!)
ours_pid=$!
node_port=$(wait_port "$tmp/node.port")
ours_port=$(wait_port "$tmp/ours.port")

# cpu_ticks PID: the process's user and system time so far, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
ticks=$(getconf CLK_TCK)

# measure NAME PORT PATH CONNECTIONS: one ws_load run; appends "rate p50_us
# server_cpu_us_per_message client_cpu" to $tmp/NAME.
measure() {
  local name=$1 port=$2 path=$3 connections=$4 pid=$ours_pid before line
  [ "${name%%-*}" = node ] && pid=$node_pid
  before=$(cpu_ticks "$pid")
  line=$("$build/ws_load" "$port" --path "$path" --connections "$connections" --window "$window" \
    --size "$size" --seconds "$seconds" --warmup 0.5)
  echo "websocket_bench: $name: $line" >&2
  awk -v line="$line" -v used=$(( $(cpu_ticks "$pid") - before )) -v hz="$ticks" -v s="$seconds" 'BEGIN {
    n = split(line, f, " "); for (i = 1; i <= n; i++) { split(f[i], kv, "="); v[kv[1]] = kv[2] }
    # The server time includes the warm-up and the closes: per message of the measured share.
    printf "%s %s %.1f %s\n", v["rate"], v["p50_us"], used / hz * 1e6 / (v["rate"] * (s + 0.5)), v["client_cpu"]
  }' >> "$tmp/$name"
}

for round in $(seq "$rounds"); do
  for connections in 1 $many; do
    measure "node-$connections" "$node_port" / "$connections"
    measure "ours-$connections" "$ours_port" /bench/ws "$connections"
  done
done

# median FILE COLUMN
median() { sort -n -k"$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END { print v[int((NR + 1) / 2)] }'; }

echo "websocket_bench: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg);" \
  "ws $ws_version on Node.js $(node --version); $size-byte text messages, window $window;" \
  "${seconds} s a case, medians of $rounds rounds"
printf '%-36s %12s %12s %8s  %s\n' "case" "Node ws" "net_client" "ratio" "each round"
for connections in 1 $many; do
  [ "$connections" = 1 ] && label="one connection, round trips/s" || label="$many connections, messages/s"
  # A round's two runs come one after the other: their ratio moves less
  # with the machine's other work than the rates do.
  paste -d' ' "$tmp/node-$connections" "$tmp/ours-$connections" |
    awk '{ printf "%.2f\n", $5 / $1 }' > "$tmp/ratios-$connections"
  printf '%-36s %12.0f %12.0f %8s  %s\n' "$label" "$(median "$tmp/node-$connections" 1)" \
    "$(median "$tmp/ours-$connections" 1)" "$(median "$tmp/ratios-$connections" 1)" \
    "$(paste -sd' ' "$tmp/ratios-$connections")"
done
for connections in 1 $many; do
  printf '%-36s %12s %12s\n' "$connections connection(s), round trip p50 (us)" \
    "$(median "$tmp/node-$connections" 2)" "$(median "$tmp/ours-$connections" 2)"
  printf '%-36s %12s %12s\n' "$connections connection(s), server CPU us/msg" \
    "$(median "$tmp/node-$connections" 3)" "$(median "$tmp/ours-$connections" 3)"
  printf '%-36s %12s %12s\n' "$connections connection(s), ws_load cores" \
    "$(median "$tmp/node-$connections" 4)" "$(median "$tmp/ours-$connections" 4)"
done

# idle NAME PORT PATH PID: HELD idle WebSockets against one server.
idle() {
  local out
  out=$("$python" tests/support/idle_websockets.py "$2" "$3" --count "$held" --pid "$4" --stand 2) ||
    echo "websocket_bench: idle WebSockets against $1: $out" >&2
  awk -v name="$1" '/^memory:/ { rise = $11 } /^probe:/ { slowest = $(NF - 1) " s" }
    END { printf "%-36s %12s %12s\n", name, rise, slowest }' <<<"$out"
}
printf '%-36s %12s %12s\n' "$held idle WebSockets held" "RSS rise MiB" "slowest echo"
idle "Node ws" "$node_port" / "$node_pid"
idle "net_client" "$ours_port" /bench/ws "$ours_pid"
