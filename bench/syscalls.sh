#!/usr/bin/env bash
# System calls per request of zoserve (its default 10 workers), nginx as
# Debian deploys it (one worker process) and lighttpd as Debian ships it:
# each server is warmed with 100 requests of a 1 KiB file, then strace -c -f
# is attached to it (nginx: to its worker) over a fixed count of requests,
# one at a time (bench/fixed_requests.py): KEEP_ALIVE (default 10,000) on one
# kept-alive connection and CLOSE (default 2,000) with "Connection: close".
# Prints each server's calls per request, in all and of each call made at
# least once per ten requests. strace slows every server alike; the counts,
# not the times, are the result (BENCH_KEEP_WORK=1 keeps strace's own tables).
#   bench/syscalls.sh
set -euo pipefail
cd "$(dirname "$0")/.."
KEEP_ALIVE=${KEEP_ALIVE:-10000}
CLOSE=${CLOSE:-2000}
PYTHON=${PYTHON:-/usr/bin/python3}
BENCH_TOOLS="nginx lighttpd strace"
. bench/static_servers.sh

# traced_pid NAME PID: the process whose calls count (nginx's worker).
traced_pid() {
  if [ "$1" = nginx ]; then cat /proc/"$2"/task/*/children | awk '{ print $1 }'; else echo "$2"; fi
}

# count NAME PID PORT MODE COUNT: one row of the table.
count() {
  local name=$1 pid=$2 port=$3 mode=$4 requests=$5 tracer answered
  local close=(); [ "$mode" = close ] && close=(--close)
  "$PYTHON" bench/fixed_requests.py "$port" /1k.bin 100 "${close[@]}" > /dev/null
  strace -c -f -o "$work/strace.$name.$mode" -p "$(traced_pid "$name" "$pid")" 2> "$work/strace.err" &
  tracer=$!
  until grep -q attached "$work/strace.err" 2>/dev/null; do sleep 0.05; done
  sleep 0.2
  answered=$("$PYTHON" bench/fixed_requests.py "$port" /1k.bin "$requests" "${close[@]}")
  kill -INT "$tracer"
  wait "$tracer" || true
  awk -v name="$name" -v mode="$mode" -v n="$requests" -v answered="$answered" '
    $1 ~ /^[0-9.]+$/ && NF >= 5 && $NF != "total" { calls[$NF] = $4; total += $4 }
    END {
      k = 0
      for (c in calls) if (calls[c] / n >= 0.1) names[++k] = c
      for (i = 2; i <= k; i++) for (j = i; j > 1 && names[j - 1] > names[j]; j--) {
        t = names[j]; names[j] = names[j - 1]; names[j - 1] = t }
      list = ""
      for (i = 1; i <= k; i++) list = list sprintf(" %s %.2f", names[i], calls[names[i]] / n)
      printf "%-9s %-11s %9d %9d %10.2f  %s\n", name, mode, n, answered, total / n, list
    }' "$work/strace.$name.$mode"
}

zport=$(free_port); nport=$(free_port); lport=$(free_port)
build-bench/bin/zoserve -document_root "$work/www" -listening_ports "127.0.0.1:$zport" \
    -enable_keep_alive yes > "$work/zoserve.out" 2>&1 &
zpid=$!; pids+=($zpid)
nginx_conf "$work/nginx.conf" "$nport" 1
"$NGINX" -c "$work/nginx.conf" -p "$work" &
npid=$!; pids+=($npid)
lighttpd_conf "$work/lighttpd.conf" "$lport"
"$LIGHTTPD" -D -f "$work/lighttpd.conf" &
lpid=$!; pids+=($lpid)
sleep 1

printf '%-9s %-11s %9s %9s %10s  %s\n' server mode requests answered "calls/req" "calls/req of each"
for mode in keep-alive close; do
  requests=$KEEP_ALIVE; [ "$mode" = close ] && requests=$CLOSE
  count zoserve "$zpid" "$zport" "$mode" "$requests"
  count nginx "$npid" "$nport" "$mode" "$requests"
  count lighttpd "$lpid" "$lport" "$mode" "$requests"
done
