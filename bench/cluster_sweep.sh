#!/usr/bin/env bash
# Concurrency sweep of the bridge's cluster routes over loopback (not run in CI).
#  1. /cluster_status against a healthy 3-node simulated cluster, one request per connection, at
#     1, 64, 256 and 512 connections, default single worker: requests/s, latencies (p50, p99),
#     errors (socket errors and non-2xx answers, of all runs) and the bridge's CPU per request.
#     Three interleaved rounds; the table gives the run with the median requests/s.
#  2. A node that accepts and never answers, with 70 requests waiting on it: the healthy route at
#     64 connections meanwhile, the bridge's CPU over 10 s of that waiting, and when the 70 were
#     answered.
# With KVN_HTTPD_PEER set, a second bridge binary (an earlier build, say) runs beside the first on
# the same cluster, its runs interleaved with the first's, and each table gets its ratio.
# Usage: bench/cluster_sweep.sh [seconds per run]   (default 4; 1 for a quick check). KVN_HTTPD and
# KVN_SIMCLUSTER name other binaries to measure (no build then).
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${1:-4}
source bench/load_support.sh
install_missing wrk wrk
hz=$(getconf CLK_TCK)
# 512 connections at once, and as many sockets again on the bridge's side.
ulimit -n 65536 2>/dev/null || true

"$sim" --nodes 3 --host 127.0.0.1 --port 0 > "$work/sim.out" &
pids+=($!)
for _ in $(seq 1 100); do [ "$(grep -c 'listening on' "$work/sim.out" || true)" -ge 3 ] && break; sleep 0.05; done
node=$(awk '/listening on/ {print $NF; exit}' "$work/sim.out")

names=(kvn); binaries=("$httpd")
[ -n "${KVN_HTTPD_PEER:-}" ] && { names+=(peer); binaries+=("$KVN_HTTPD_PEER"); }
declare -A port bridge
for i in "${!names[@]}"; do
  n=${names[$i]}
  port[$n]=$(free_port)
  "${binaries[$i]}" --address "127.0.0.1:${port[$n]}" --root "$work" --node "$node" --log-level error >/dev/null 2>&1 &
  pids+=($!)
  bridge[$n]=$!
  wait_port "${port[$n]}"
done

# One wrk run: "requests/s requests p50 p99 errors cpu-ticks".
run() { # name connections
  local n=$1 c=$2 t out before after
  t=$(( c < 4 ? c : 4 ))
  before=$(cpu_ticks "${bridge[$n]}")
  out=$(wrk -t"$t" -c"$c" -d"${duration}s" --timeout 70s --latency -H 'Connection: close' \
    "http://127.0.0.1:${port[$n]}/cluster_status")
  after=$(cpu_ticks "${bridge[$n]}")
  awk -v ticks=$(( after - before )) '
    /Requests\/sec/ {r = $2} / requests in / {n = $1} /^ +50%/ {p50 = $2} /^ +99%/ {p99 = $2}
    /Socket errors/ {gsub(",", ""); e += $4 + $6 + $8 + $10}
    /Non-2xx/ {e += $NF}
    END {print r, n, p50, p99, e + 0, ticks}' <<<"$out"
}

echo "== sweep: $(uptime)"
echo "== /cluster_status, 3-node simulated cluster, 1 worker, ${duration}s a run, 3 interleaved rounds"
declare -A rows
for round in 1 2 3; do
  for c in 1 64 256 512; do
    for n in "${names[@]}"; do rows[$n,$c]+="$(run "$n" "$c");"; done
  done
done
printf '%-6s %-12s %10s %-20s %8s %10s\n' bridge connections req/s 'p50/p99' errors 'CPU us/r'
for c in 1 64 256 512; do
  for n in "${names[@]}"; do
    python3 -c '
import sys
name, c, hz = sys.argv[1], sys.argv[2], int(sys.argv[3])
runs = [r.split() for r in sys.argv[4].split(";") if r.strip()]
runs.sort(key=lambda r: float(r[0]))
m = runs[len(runs) // 2]
errors = sum(int(r[4]) for r in runs)
n = sum(float(r[1]) for r in runs); ticks = sum(float(r[5]) for r in runs)
print("%-6s %-12s %10.0f %-20s %8d %10.1f" % (name, c, float(m[0]), m[2] + "/" + m[3], errors,
      ticks / hz / n * 1e6 if n else float("nan")))
' "$n" "$c" "$hz" "${rows[$n,$c]}"
  done
done

echo
echo "== a node that accepts and never answers, 70 requests waiting on it"
silent_port=$(free_port)
python3 - "$silent_port" > /dev/null 2>&1 <<'PY' &
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(1024); s.settimeout(1)
held, deadline = [], time.time() + 600
while time.time() < deadline:
    try: held.append(s.accept()[0])
    except socket.timeout: pass
PY
pids+=($!)
wait_port "$silent_port"
for n in "${names[@]}"; do
  python3 - "${port[$n]}" "$silent_port" > "$work/waiters.$n" 2>&1 <<'PY' &
import socket, sys, threading, time
port, silent = int(sys.argv[1]), sys.argv[2]
answers, lock = [], threading.Lock()
def one():
    started = time.time(); data = b""
    try:
        c = socket.create_connection(("127.0.0.1", port)); c.settimeout(200)
        c.sendall(("GET /cluster_status?daemon=127.0.0.1:%s&callback=cb HTTP/1.0\r\n\r\n" % silent).encode())
        while True:
            b = c.recv(4096)
            if not b: break
            data += b
    except Exception: pass
    with lock: answers.append((time.time() - started, data.split(b"\r\n", 1)[0].decode(errors="replace") or "none"))
ts = [threading.Thread(target=one) for _ in range(70)]
for t in ts: t.start()
for t in ts: t.join()
statuses = {}
for _, s in answers: statuses[s] = statuses.get(s, 0) + 1
print("the 70 answered: %s; the first after %.1f s, the last after %.1f s" % (
    statuses, min(a for a, _ in answers), max(a for a, _ in answers)))
PY
  waiters=$!
  sleep 2
  read -r rps _ p50 p99 errors _ <<<"$(run "$n" 64)"
  printf '%s: healthy /cluster_status at 64 connections meanwhile: %.0f req/s, p50/p99 %s/%s, errors %s\n' \
    "$n" "$rps" "$p50" "$p99" "$errors"
  before=$(cpu_ticks "${bridge[$n]}"); sleep 10; after=$(cpu_ticks "${bridge[$n]}")
  python3 -c 'import sys; print("%s: bridge CPU over 10 s of waiting: %.1f %% of one core" % (sys.argv[3],
    100.0 * int(sys.argv[1]) / int(sys.argv[2]) / 10))' $(( after - before )) "$hz" "$n"
  wait "$waiters" || true
  echo "$n: $(cat "$work/waiters.$n")"
done
