#!/usr/bin/env bash
# Memory of the bridge around bursts of static files (not run in CI): for each case, a fresh bridge
# serves N connections at once (all connected and their requests sent before any reads, then all
# read to the end), and the table gives its resident memory before, at the peak (the kernel's
# high-water mark) and 30 s after the last reply. The cases: a 2 MB file, and a mix of sizes from
# 1 KB to 5 MB, some of them asked for compressed.
# Usage: bench/file_memory.sh [connections ...]   (default 200 1000; about a minute per case)
# KVN_HTTPD names another binary to measure (no build then); KVN_HTTPD_PEER a second one (an
# earlier build, say), measured after the first in each case; KVN_THREADS the bridge's worker
# threads (default 4: each thread that serves files has heaps of its own).
set -euo pipefail
cd "$(dirname "$0")/.."

counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(200 1000)
source bench/load_support.sh

mkdir -p "$work/www"
head -c 2000000 /dev/urandom > "$work/www/file2m.bin"
for size in 1000 20000 150000 700000 1500000 3000000 5000000; do head -c "$size" /dev/urandom > "$work/www/mix$size.bin"; done
python3 -c '
import json, sys
rows = [{"id": i, "name": "node-%04d" % i, "load": i * 0.125} for i in range(30000)]
open(sys.argv[1], "w").write(json.dumps(rows))' "$work/www/doc.json"
mix=(/view/mix1000.bin /view/mix20000.bin gz:/view/doc.json /view/mix150000.bin /view/mix700000.bin
     gz:/view/mix150000.bin /view/mix1500000.bin /view/file2m.bin /view/mix3000000.bin /view/mix5000000.bin
     gz:/view/mix700000.bin /view/doc.json)

kib() { awk -v k="$2" '$1 == k":" {print $2}' "/proc/$1/status"; } # pid field
mib() { echo $(( $1 / 1024 )); }

binaries=("$httpd")
[ -z "${KVN_HTTPD_PEER:-}" ] || binaries+=("$KVN_HTTPD_PEER")

# One case: prints "start peak after" in MiB, and the clients' line on stderr.
measure() { # binary connections paths...
  local binary=$1 n=$2 port pid start peak after
  shift 2
  port=$(free_port)
  start_file_bridge "$binary" "$port" "${KVN_THREADS:-4}"
  pid=$bridge_pid
  start=$(kib "$pid" VmRSS)
  python3 bench/http_clients.py readers 127.0.0.1 "$port" "$n" "$@" >&2
  peak=$(kib "$pid" VmHWM)
  sleep 30
  after=$(kib "$pid" VmRSS)
  kill -TERM "$pid"; wait "$pid" 2>/dev/null || true; unset 'pids[-1]'
  echo "$(mib "$start") $(mib "$peak") $(mib "$after")"
}

echo "== file memory: $(uptime)"
printf '%-10s %6s %-40s %9s %8s %9s\n' case conns binary start_MiB peak_MiB after_MiB
for n in "${counts[@]}"; do
  for name in file2m mix; do
    if [ "$name" = file2m ]; then paths=(/view/file2m.bin); else paths=("${mix[@]}"); fi
    for binary in "${binaries[@]}"; do
      read -r start peak after < <(measure "$binary" "$n" "${paths[@]}")
      printf '%-10s %6s %-40s %9s %8s %9s\n' "$name" "$n" "$binary" "$start" "$peak" "$after"
    done
  done
done
