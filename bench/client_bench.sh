#!/usr/bin/env bash
# The HTTP client against curl on loopback, served by the tests' fixture:
#   1. a 100 MiB download: ZoHttpClient.get against curl -o /dev/null (goal: ratio <= 1.2)
#   2. a postMultipart upload of a 1 GiB file: zohost's peak resident memory
#      (goal: < 64 MiB) and its time against curl -F
#   3. 16 gets of a URL that answers after 1 s, started together (goal: about 1 s)
# Usage: bench/client_bench.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build}
zohost=$root/$build/bin/zohost
python=/usr/bin/python3
[ -x "$zohost" ] || { echo "client_bench: build first ($zohost missing)" >&2; exit 1; }
export ZOHOST_TOOLKIT_PATH=$root/$build/lib

work=$(mktemp -d)
trap 'kill $fixture_pid 2>/dev/null || true; rm -rf "$work"' EXIT
"$python" tests/lua/fixtures/http_fixture.py >"$work/ports" &
fixture_pid=$!
for _ in $(seq 100); do grep -q ports "$work/ports" 2>/dev/null && break; sleep 0.05; done
read -r _ port _ < "$work/ports"
base=http://127.0.0.1:$port
bound="timeout 300"

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
elapsed() { local s=$(date +%s.%N); "$@" >/dev/null; echo "$(date +%s.%N) - $s" | bc -l; }

runs=5
size=$((100 * 1024 * 1024))
client_dl=$($bound "$zohost" bench/client_bench.lua download "$base/bytes?n=$size" $runs | awk '{ print $2 }' | median)
curl_dl=$(for _ in $(seq $runs); do elapsed $bound curl -sS -o /dev/null "$base/bytes?n=$size"; done | median)

big=$work/big.bin
head -c $((1024 * 1024 * 1024)) /dev/urandom >"$big"
upload=$($bound "$zohost" bench/client_bench.lua upload "$base/sink" "$big")
client_up=$(awk '/upload_seconds/ { print $2 }' <<<"$upload")
client_rss=$(awk '/peak_rss_kib/ { print $2 }' <<<"$upload")
curl_up=$(elapsed $bound curl -sS -F "file=@$big;filename=big.bin" "$base/sink")

one=$($bound "$zohost" bench/client_bench.lua concurrent "$base/slow?s=1" 1 | awk '{ print $2 }')
sixteen=$($bound "$zohost" bench/client_bench.lua concurrent "$base/slow?s=1" 16 | awk '{ print $2 }')

printf '%-44s %10s %10s %8s  %s\n' workload net_client curl ratio goal
printf '%-44s %9.3fs %9.3fs %8.2f  %s\n' "100 MiB download (median of $runs)" "$client_dl" "$curl_dl" \
  "$(echo "$client_dl / $curl_dl" | bc -l)" "<= 1.2"
printf '%-44s %9.3fs %9.3fs %8.2f  %s\n' "1 GiB postMultipart upload" "$client_up" "$curl_up" \
  "$(echo "$client_up / $curl_up" | bc -l)" "(reported)"
printf '%-44s %8.1fMiB %10s %8s  %s\n' "  peak resident memory of zohost" "$(echo "$client_rss / 1024" | bc -l)" "-" "-" "< 64 MiB"
printf '%-44s %9.3fs %9.3fs %8.2f  %s\n' "16 concurrent gets of a 1 s URL (vs one)" "$sixteen" "$one" \
  "$(echo "$sixteen / $one" | bc -l)" "about 1"
