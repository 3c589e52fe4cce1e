#!/usr/bin/env bash
# WebSocket echo benchmark on loopback, the servers in the same run:
#   - Node.js with the ws package from npm (the yardstick), deployed as its
#     README shows: a plain WebSocketServer that sends each message back as
#     it came, permessage-deflate off (ws's default);
#   - the echo of bench/websocket_bench.lua: a ZoHttpService with its two
#     engine workers, as examples/main.lua serves its own (net_client);
#   - the engine alone (bench/ws_engine_echo.cpp: the callback echoes on the
#     WebSocket thread), to show the engine's share of the service's figures.
# bench/ws_load (C++, libwslay's frames, epoll) measures
#   - echo round trips per second on one connection (one message in flight),
#   - messages per second over 100 connections, one message in flight on
#     each (WINDOW, default 1),
# with 32-byte text messages (SIZE), each case BENCH_SECONDS (default 5)
# after a warm-up of half a second, ROUNDS times (default 3) taking turns
# between the servers, and prints the medians of the rates, the median of
# the rounds' ratios net_client / Node (and each round's), the median round
# trip and each server's CPU time per message. Then each server holds HELD
# (default 10,000, the engine's default max_connections) WebSockets, one a
# probe's echoing every 0.2 s and the others idle
# (tests/support/idle_websockets.py): its RSS rise and the slowest echo. ws is installed with
# npm into NODE_WS_DIR (default ~/.cache/net_client/node-ws) when it is not
# there. Every server this script starts is stopped at the end.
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
c++ -std=c++17 -O2 -Wall -Wextra -o "$build/ws_load" bench/ws_load.cpp -lwslay -lcrypto -pthread
c++ -std=c++17 -O2 -Wall -Wextra -I engine -o "$build/ws_engine_echo" bench/ws_engine_echo.cpp \
  -L "$build/lib" -lnet_client -Wl,-rpath,"$PWD/$build/lib" -pthread

cat > "$tmp/node_echo.js" <<'JS'
const { WebSocketServer } = require(process.argv[2] + "/node_modules/ws");
const fs = require("fs");
const wss = new WebSocketServer({ host: "127.0.0.1", port: 0 });
wss.on("connection", (ws) => {
  ws.on("message", (data, isBinary) => ws.send(data, { binary: isBinary }));
});
wss.on("listening", () => fs.writeFileSync(process.argv[3], wss.address().port + "\n"));
JS
# The servers by name: their process, port and WebSocket path.
servers=(node ours engine)
declare -A pid port path=([node]=/ [ours]=/bench/ws [engine]=/)
declare -A title=([node]="Node ws" [ours]=net_client [engine]="engine alone")
node "$tmp/node_echo.js" "$ws_dir" "$tmp/node.port" & pids+=($!)
pid[node]=$!
"$build/bin/zohost" bench/websocket_bench.lua "$tmp/ours.port" & pids+=($!)
pid[ours]=$!
"$build/ws_engine_echo" "$tmp/engine.port" & pids+=($!)
pid[engine]=$!
for s in "${servers[@]}"; do port[$s]=$(wait_port "$tmp/$s.port"); done

# cpu_ticks PID: the process's user and system time so far, in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
ticks=$(getconf CLK_TCK)

# measure SERVER CONNECTIONS: one ws_load run; appends "rate p50_us
# server_cpu_us_per_message client_cpu" to $tmp/SERVER-CONNECTIONS.
measure() {
  local before line
  before=$(cpu_ticks "${pid[$1]}")
  line=$("$build/ws_load" "${port[$1]}" --path "${path[$1]}" --connections "$2" --window "$window" \
    --size "$size" --seconds "$seconds" --warmup 0.5)
  echo "websocket_bench: $1, $2 connection(s): $line" >&2
  awk -v line="$line" -v used=$(( $(cpu_ticks "${pid[$1]}") - before )) -v hz="$ticks" -v s="$seconds" 'BEGIN {
    n = split(line, f, " "); for (i = 1; i <= n; i++) { split(f[i], kv, "="); v[kv[1]] = kv[2] }
    # The server time includes the warm-up and the closes: per message of the measured share.
    printf "%s %s %.1f %s\n", v["rate"], v["p50_us"], used / hz * 1e6 / (v["rate"] * (s + 0.5)), v["client_cpu"]
  }' >> "$tmp/$1-$2"
}

for round in $(seq "$rounds"); do
  for connections in 1 $many; do
    for s in "${servers[@]}"; do measure "$s" "$connections"; done
  done
done

# median FILE COLUMN
median() { sort -n -k"$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END { print v[int((NR + 1) / 2)] }'; }
# medians NAME COLUMN FORMAT: a row of each server's median.
medians() {
  printf '%-36s' "$1"
  for s in "${servers[@]}"; do printf " %12$3" "$(median "$tmp/$s-$connections" "$2")"; done
}

echo "websocket_bench: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg);" \
  "ws $ws_version on Node.js $(node --version); $size-byte text messages, window $window;" \
  "${seconds} s a case, medians of $rounds rounds"
printf '%-36s %12s %12s %12s %8s  %s\n' "case" "Node ws" "net_client" "engine alone" "ratio" "each round"
for connections in 1 $many; do
  [ "$connections" = 1 ] && label="one connection, round trips/s" || label="$many connections, messages/s"
  # A round's runs come one after the other: their ratio moves less with
  # the machine's other work than the rates do.
  paste -d' ' "$tmp/node-$connections" "$tmp/ours-$connections" |
    awk '{ printf "%.2f\n", $5 / $1 }' > "$tmp/ratios-$connections"
  medians "$label" 1 .0f
  printf ' %8s  %s\n' "$(median "$tmp/ratios-$connections" 1)" "$(paste -sd' ' "$tmp/ratios-$connections")"
done
for connections in 1 $many; do
  medians "$connections connection(s), round trip p50 (us)" 2 s; echo
  medians "$connections connection(s), server CPU us/msg" 3 s; echo
  medians "$connections connection(s), ws_load cores" 4 s; echo
done

# idle SERVER: HELD idle WebSockets against one server: its RSS rise and
# the probe's slowest echo.
idle() {
  local out
  out=$("$python" tests/support/idle_websockets.py "${port[$1]}" "${path[$1]}" --count "$held" \
    --pid "${pid[$1]}") || echo "websocket_bench: idle WebSockets against $1: $out" >&2
  awk -v name="${title[$1]}" '/^memory:/ { rise = $11 } /^probe:/ { slowest = $(NF - 1) " s" }
    END { printf "%-36s %12s %12s\n", name, rise, slowest }' <<<"$out"
}
printf '%-36s %12s %12s\n' "$held WebSockets held, one echoing" "RSS rise MiB" "slowest echo"
for s in "${servers[@]}"; do idle "$s"; done
