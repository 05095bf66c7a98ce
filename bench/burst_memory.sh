#!/usr/bin/env bash
# Memory of the bridge across bursts of large query replies (not run in CI): a 3-node simulated
# cluster with the large table, a bridge in front of it, and rounds of concurrent selects of the
# whole table (1,000,000 rows, a document of about 48 MB each). For each round: the bridge's peak
# resident memory during the round (the kernel's high-water mark, reset before the round), its
# resident memory at rest 3 s after the round (the bridge gives memory back once it has run no
# query for a second), and the round's wall time. The closing lines compare the last round's peak
# with the first's, and the mean peak of the last three rounds with that of the first three (the
# peak of a round depends on how far its selects overlap, which varies from round to round).
# Usage: bench/burst_memory.sh [rounds] [concurrent selects]   (default 10 rounds of 16)
# KVN_HTTPD and KVN_SIMCLUSTER name other binaries to measure (no build then); KVN_THREADS the
# bridge's worker threads (default 1, the bridge's default); KVN_ROWS the table's rows.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${1:-10}
concurrent=${2:-16}
rows=${KVN_ROWS:-1000000}
# The build or the binaries, the work folder, the processes stopped on exit, free ports.
source bench/load_support.sh

kib() { awk -v k="$2" '$1 == k":" {print $2}' "/proc/$1/status"; } # pid field

"$sim" --nodes 3 --host 127.0.0.1 --port 0 --large-table "$rows" > "$work/sim.out" &
pids+=($!)
for _ in $(seq 1 600); do [ "$(grep -c 'listening on' "$work/sim.out" || true)" -ge 3 ] && break; sleep 0.1; done
node=$(awk '/listening on/ {print $NF; exit}' "$work/sim.out")
port=$(free_port)
"$httpd" --address "127.0.0.1:$port" --threads "${KVN_THREADS:-1}" --node "$node" --log-level error >/dev/null 2>&1 &
pid=$!
pids+=($pid)
wait_port "$port"

url="http://127.0.0.1:$port/query_exp?query=select%20value%20from%20demo_large%20in%20range(2020-01-01,%20%2B${rows}s)&date_format=js"
echo "== burst memory: $(uptime)"
echo "== $rounds rounds of $concurrent concurrent selects of $rows rows; bridge at rest before: $(( $(kib "$pid" VmRSS) / 1024 )) MiB"
printf '%-6s %10s %10s %8s %12s\n' round peak_MiB rest_MiB secs reply_MB
first_peak=0
peaks=()
for r in $(seq 1 "$rounds"); do
  echo 5 > "/proc/$pid/clear_refs" # resets the high-water mark
  start=$(date +%s.%N)
  clients=()
  for i in $(seq 1 "$concurrent"); do
    curl -s -o /dev/null -m 600 -w '%{http_code} %{size_download}\n' "$url" > "$work/reply.$i" &
    clients+=($!)
  done
  wait "${clients[@]}" || true
  secs=$(echo "$(date +%s.%N) - $start" | bc)
  peak=$(( $(kib "$pid" VmHWM) / 1024 ))
  sleep 3
  rest=$(( $(kib "$pid" VmRSS) / 1024 ))
  bad=$(cat "$work"/reply.* | awk '$1 != 200' | wc -l)
  size=$(awk '{print $2; exit}' "$work/reply.1")
  [ "$bad" -eq 0 ] || echo "round $r: $bad replies were not 200" >&2
  [ "$first_peak" -ne 0 ] || first_peak=$peak
  peaks+=("$peak")
  printf '%-6s %10s %10s %8.2f %12.1f\n' "$r" "$peak" "$rest" "$secs" "$(echo "$size / 1000000" | bc -l)"
done
echo "last peak / first peak: $(echo "scale=3; $peak / $first_peak" | bc); at rest after the rounds: $rest MiB"
printf '%s\n' "${peaks[@]}" | python3 -c '
import sys
p = [int(x) for x in sys.stdin.read().split()]
k = min(3, len(p))
first, last = sum(p[:k]) / k, sum(p[-k:]) / k
print("mean peak of the last %d rounds / of the first %d: %.3f (%.0f / %.0f MiB); peaks %d to %d MiB" % (k, k, last / first, last, first, min(p), max(p)))'

