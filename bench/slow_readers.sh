#!/usr/bin/env bash
# Readers that keep reading, slowly (not run in CI; up to an hour and a half). A 3-node simulated
# cluster with the table demo_large (KVN_ROWS rows, default 1,000,000) and a bridge in front of it
# serving a 2 MB and a 52 MB file; KVN_HTTPD_PEER names a second bridge (an earlier build, say),
# run beside the first on another port, over the same files and nodes, and read by the same readers
# at the same time. Each reader is one connection with the system's default buffers that reads its
# reply at a steady pace (a tenth of its rate every 0.1 s): 1 KB/s of the 2 MB file, and 10, 20 and
# 40 KB/s of the 52 MB file and of `select value from demo_large` over all its rows. Each line gives
# the bytes received, the body's announced and received length, and how the reply ended: "whole"
# (the whole body, then the end of the stream), "short" (the end of the stream before the whole
# body), "reset", or "timeout" (still reading after KVN_MAX_SECONDS, default 7200).
# Usage: bench/slow_readers.sh
# KVN_HTTPD and KVN_SIMCLUSTER name the binaries to measure (no build then).
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/load_support.sh
rows=${KVN_ROWS:-1000000}
max_seconds=${KVN_MAX_SECONDS:-7200}

mkdir -p "$work/www"
head -c 2097152 /dev/urandom > "$work/www/file2m.bin"
head -c 52000000 /dev/urandom > "$work/www/file52m.bin"

"$sim" --nodes 3 --host 127.0.0.1 --port 0 --large-table "$rows" > "$work/sim.out" &
pids+=($!)
for _ in $(seq 1 600); do [ "$(grep -c 'listening on' "$work/sim.out" || true)" -ge 3 ] && break; sleep 0.05; done
node=$(awk '/listening on/ {print $NF; exit}' "$work/sim.out")
[ -n "$node" ] || { echo "the simulated cluster did not start" >&2; exit 1; }

binaries=("$httpd")
[ -z "${KVN_HTTPD_PEER:-}" ] || binaries+=("$KVN_HTTPD_PEER")
ports=()
for binary in "${binaries[@]}"; do
  port=$(free_port)
  "$binary" --address "127.0.0.1:$port" --threads 4 --root "$work/www" --node "$node" --log-level error \
    --log-directory "$work" >/dev/null 2>&1 &
  pids+=($!)
  wait_port "$port"
  ports+=("$port")
done

select_target="/query_exp?query=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' \
  "select value from demo_large in range(2020-01-01, +${rows}s)")&date_format=js"
readers=(
  "1000 file2m /view/file2m.bin"
  "10000 file52m /view/file52m.bin" "20000 file52m /view/file52m.bin" "40000 file52m /view/file52m.bin"
  "10000 select $select_target" "20000 select $select_target" "40000 select $select_target"
)

echo "== slow readers: $(date -u +%FT%TZ), $(nproc) cpus, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for i in "${!binaries[@]}"; do echo "   bridge $i: ${binaries[$i]} on port ${ports[$i]}"; done
mkdir -p "$work/out"
readers_pids=()
for i in "${!binaries[@]}"; do
  for r in "${readers[@]}"; do
    read -r rate what target <<<"$r"
    python3 bench/http_clients.py paced 127.0.0.1 "${ports[$i]}" "$target" "$rate" "$max_seconds" \
      > "$work/out/$i-$what-$rate" 2>&1 &
    readers_pids+=($!)
  done
done
# Each line as its reader ends.
started=$(date +%s)
shown=()
while :; do
  running=0
  for i in "${!binaries[@]}"; do
    for r in "${readers[@]}"; do
      read -r rate what _ <<<"$r"
      f="$work/out/$i-$what-$rate"
      if [ -s "$f" ]; then
        if [[ " ${shown[*]-} " != *" $i-$what-$rate "* ]]; then
          printf 'bridge %s %-8s %6s B/s  %s\n' "$i" "$what" "$rate" "$(cat "$f")"
          shown+=("$i-$what-$rate")
        fi
      else
        running=$((running + 1))
      fi
    done
  done
  [ "$running" -gt 0 ] || break
  sleep 5
done
echo "done after $(( $(date +%s) - started )) s"
