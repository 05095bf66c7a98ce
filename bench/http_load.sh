#!/usr/bin/env bash
# Load benchmark of the bridge over loopback, one request per connection (not run in CI).
#  1. kvn_httpd against nginx (same files, same number of workers, keepalive off, gzip level 9):
#     a 1 KiB file and a 64 KiB JSON file with gzip, at 1 and 4 workers; requests/s and the ratio.
#  2. /cluster_status latency (p50, p99) against a 3-node simulated cluster at concurrency 1 and 16.
# Usage: bench/http_load.sh [seconds per run]   (default 10)
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${1:-10}
need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || need+=(nginx-light)
if [ ${#need[@]} -gt 0 ]; then
  sudo_cmd=(); [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
bash scripts/install-deps.sh
bash scripts/build.sh plain >/dev/null

httpd="$PWD/build/bridge/kvn_httpd"
sim="$PWD/build/simcluster/kvn_simcluster"
work=$(mktemp -d)
# nginx workers run as another user: they must be able to read the files.
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Free loopback ports, chosen by the system.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

# The files: 1 KiB of text and a 64 KiB JSON document.
mkdir -p "$work/www"
head -c 1024 /dev/zero | tr '\0' 'k' > "$work/www/small.txt"
python3 - "$work/www/data.json" <<'PY'
import json, sys
rows = []
i = 0
while True:
    rows.append({"id": i, "name": "node-%04d" % i, "load": i * 0.125, "ok": i % 3 != 0}); i += 1
    if len(json.dumps({"rows": rows})) >= 65536: rows.pop(); break
open(sys.argv[1], "w").write(json.dumps({"rows": rows}))
PY

wait_port() {
  for _ in $(seq 1 100); do
    (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2; return 1
}

start_nginx() { # workers port
  cat > "$work/nginx.conf" <<CONF
worker_processes $1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 0;
  include /etc/nginx/mime.types;
  gzip on; gzip_comp_level 9; gzip_min_length 1024; gzip_types application/json text/plain;
  server { listen 127.0.0.1:$2; root $work/www; }
}
CONF
  nginx -c "$work/nginx.conf" -g 'daemon off;' &
  pids+=($!)
  wait_port "$2"
}

start_httpd() { # workers port [node]
  "$httpd" --address "127.0.0.1:$2" --threads "$1" --root "$work/www" --node "${3:-127.0.0.1:1}" \
    --log-level error >/dev/null 2>&1 &
  pids+=($!)
  wait_port "$2"
}

stop_last() { local pid=${pids[-1]}; kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; unset 'pids[-1]'; }

rps() { # url: requests/s, refusing runs with errors or non-2xx answers
  local out
  out=$(wrk -t2 -c32 -d"${duration}s" -H 'Connection: close' -H 'Accept-Encoding: gzip' "$1")
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then echo "errors in the run against $1:" >&2; echo "$out" >&2; fi
  awk '/Requests\/sec/ {print $2}' <<<"$out"
}

echo "== static files, one request per connection (wrk -t2 -c32, ${duration}s each)"
printf '%-8s %-10s %14s %14s %8s\n' workers file kvn_httpd nginx ratio
for workers in 1 4; do
  port_k=$(free_port); start_httpd "$workers" "$port_k"
  port_n=$(free_port); start_nginx "$workers" "$port_n"
  for file in small.txt data.json; do
    k=$(rps "http://127.0.0.1:$port_k/view/$file")
    n=$(rps "http://127.0.0.1:$port_n/$file")
    printf '%-8s %-10s %14s %14s %8s\n' "$workers" "$file" "$k" "$n" "$(python3 -c "print(f'{$k/$n:.2f}')")"
  done
  stop_last; stop_last
done

echo
echo "== /cluster_status latency against a 3-node simulated cluster (${duration}s each)"
"$sim" --nodes 3 --host 127.0.0.1 --port 0 > "$work/sim.out" &
pids+=($!)
for _ in $(seq 1 100); do [ "$(grep -c 'listening on' "$work/sim.out" || true)" -ge 3 ] && break; sleep 0.05; done
node=$(awk '/listening on/ {print $NF; exit}' "$work/sim.out")
port_k=$(free_port); start_httpd 4 "$port_k" "$node"
for c in 1 16; do
  t=$(( c < 4 ? c : 4 ))
  wrk -t"$t" -c"$c" -d"${duration}s" --latency -H 'Connection: close' "http://127.0.0.1:$port_k/cluster_status" \
    | awk -v c="$c" '/^ +50%/ {p50=$2} /^ +99%/ {p99=$2} /Requests\/sec/ {r=$2} END {printf "concurrency %-3s p50 %-10s p99 %-10s (%s requests/s)\n", c, p50, p99, r}'
done
