#!/usr/bin/env bash
# The status, topology, configuration and history routes while large selects are read slowly (not run
# in CI). A 3-node simulated cluster with the table demo_large (KVN_ROWS rows, default 1,000,000);
# two bridges in front of it: a busy one, through which KVN_SELECTS clients (default 40) read
# `select value from demo_large` over all its rows at KVN_RATE (default 10k, curl's --limit-rate),
# and an idle one that serves nothing else. Every KVN_PERIOD seconds (0.5), KVN_ROUNDS times (20),
# the seven routes are asked of both bridges at once, from the moment the selects are sent: so both
# ask the same nodes at the same moments, and what the idle bridge sees is what the nodes cost.
# With them, the cluster history of another, idle 3-node simulated cluster (on the clients' cpus):
# what the busy bridge takes for it is what the bridge's own load costs a request.
# The table gives, per route and bridge, the maximum and the 95th percentile of the answer times,
# the maximum after the first KVN_SETTLE seconds (3) and the answers other than 200.
# Cpus: the nodes KVN_NODE_CPUS (default 6,7), the busy bridge KVN_SERVER_CPUS (2,3), the idle bridge
# KVN_IDLE_CPUS (4,5), the clients KVN_LOAD_CPUS (1); an empty value leaves that side unpinned.
# KVN_WORKERS: the bridges' worker threads (4). KVN_HISTORY_HOURS: the span the history routes ask,
# up to now (24). KVN_HTTPD, KVN_HTTPD_IDLE (default: KVN_HTTPD) and KVN_SIMCLUSTER name the
# binaries to measure (no build then).
# Usage: bench/status_under_selects.sh
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/load_support.sh
install_missing curl curl
idle_httpd=${KVN_HTTPD_IDLE:-$httpd}
rows=${KVN_ROWS:-1000000}
selects=${KVN_SELECTS:-40}
rate=${KVN_RATE:-10k}
rounds=${KVN_ROUNDS:-20}
period=${KVN_PERIOD:-0.5}
settle=${KVN_SETTLE:-3}
workers=${KVN_WORKERS:-4}
hours=${KVN_HISTORY_HOURS:-24}
node_cpus=${KVN_NODE_CPUS-6,7}
server_cpus=${KVN_SERVER_CPUS-2,3}
idle_cpus=${KVN_IDLE_CPUS-4,5}
load_cpus=${KVN_LOAD_CPUS-1}
ulimit -n 65536 2>/dev/null || true

$(pin "$node_cpus") "$sim" --nodes 3 --host 127.0.0.1 --port 0 --large-table "$rows" > "$work/sim.out" &
pids+=($!)
sim_pid=$!
for _ in $(seq 1 600); do [ "$(grep -c 'listening on' "$work/sim.out" || true)" -ge 3 ] && break; sleep 0.05; done
mapfile -t nodes < <(awk '/listening on/ {print $NF}' "$work/sim.out")
[ "${#nodes[@]}" -eq 3 ] || { echo "the simulated cluster did not start" >&2; exit 1; }
# Another, idle cluster, whose history both bridges are asked too: what the busy bridge takes to
# answer it is what the bridge itself costs a request meanwhile (its processors, its threads).
$(pin "$load_cpus") "$sim" --nodes 3 --host 127.0.0.1 --port 0 > "$work/other.out" &
pids+=($!)
for _ in $(seq 1 600); do [ "$(grep -c 'listening on' "$work/other.out" || true)" -ge 3 ] && break; sleep 0.05; done
other=$(awk '/listening on/ {print $NF; exit}' "$work/other.out")
[ -n "$other" ] || { echo "the other simulated cluster did not start" >&2; exit 1; }

declare -A port bridge_pid
start_bridge() { # name binary cpus
  port[$1]=$(free_port)
  $(pin "$3") "$2" --address "127.0.0.1:${port[$1]}" --threads "$workers" --root "$work" --node "${nodes[0]}" \
    --allowed-node "$other" --log-level error --log-directory "$work/log-$1" >/dev/null 2>&1 &
  pids+=($!)
  bridge_pid[$1]=$!
  wait_port "${port[$1]}"
}
mkdir -p "$work/log-busy" "$work/log-idle"
start_bridge busy "$httpd" "$server_cpus"
start_bridge idle "$idle_httpd" "$idle_cpus"

now=$(date -u +%s)
stamp() { date -u -d "@$1" +%Y%m%d%H%MZ; }
span="start=$(stamp $((now - hours * 3600)))&end=$(stamp "$now")"
targets=(
  "/global_status"
  "/cluster_status"
  "/topology"
  "/cluster_topology"
  "/config"
  "/history?daemon=${nodes[1]}&$span&callback=cb"
  "/cluster_history?daemon=${nodes[0]}&$span&callback=cb"
  "/cluster_history?daemon=$other&$span&callback=other"
)
select_target="/query_exp?query=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' \
  "select value from demo_large in range(2020-01-01, +${rows}s)")&date_format=js"

# Warm both bridges (their handles, the ring walk) so that the first round measures the routes.
for b in busy idle; do
  for t in "${targets[@]}"; do curl -s -o /dev/null "http://127.0.0.1:${port[$b]}$t"; done
done

echo "== status under selects: $(date -u +%FT%TZ), $(nproc) cpus, load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "   $selects selects of $rows rows read at $rate/s through the busy bridge; $rounds rounds of the 7 routes"
echo "   and the history of another, idle cluster (other; + in the per-round table),"
echo "   ${period} s apart, through the busy and the idle bridge at once; history over the last $hours h"
echo "   (nodes on cpus ${node_cpus:-any}, busy bridge on ${server_cpus:-any}, idle bridge on ${idle_cpus:-any},"
echo "   clients on ${load_cpus:-any}; $workers workers each)"
echo "   binaries: busy $httpd, idle $idle_httpd, nodes $sim"

mkdir -p "$work/selects"
for i in $(seq 1 "$selects"); do
  $(pin "$load_cpus") curl -s --limit-rate "$rate" -o /dev/null -w '%{http_code}\n' --max-time 3600 \
    "http://127.0.0.1:${port[busy]}$select_target" > "$work/selects/$i" 2>/dev/null &
  pids+=($!)
done
# The rounds, from one process, on time: each round's fourteen requests start together.
$(pin "$load_cpus") python3 - "$rounds" "$period" "$settle" "${port[busy]}" "${port[idle]}" "${targets[@]}" <<'PY'
import socket, sys, threading, time
rounds, period, settle = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
ports = {"busy": int(sys.argv[4]), "idle": int(sys.argv[5])}
targets = sys.argv[6:]
names = [t.split("?")[0] + (" (other)" if "callback=other" in t else "") for t in targets]
rows, lock = {}, threading.Lock()

def ask(at, bridge, i):
    began = time.monotonic(); code = "000"
    try:
        c = socket.create_connection(("127.0.0.1", ports[bridge]), timeout=120)
        c.sendall(("GET %s HTTP/1.0\r\n\r\n" % targets[i]).encode())
        data = b""
        while True:
            b = c.recv(65536)
            if not b: break
            data += b
        c.close()
        head = data.split(b"\r\n", 1)[0].split()
        code = head[1].decode() if len(head) > 1 else "000"
    except Exception:
        code = "err"
    took = time.monotonic() - began
    with lock: rows.setdefault((i, bridge), []).append((at, code, took))

begin = time.monotonic(); askers = []
for r in range(rounds):
    at = begin + r * period
    time.sleep(max(0.0, at - time.monotonic()))
    for bridge in ("busy", "idle"):
        for i in range(len(targets)):
            t = threading.Thread(target=ask, args=(r * period, bridge, i)); t.start(); askers.append(t)
for t in askers: t.join()

def p95(v):
    v = sorted(v); return v[min(len(v) - 1, int(round(0.95 * (len(v) - 1))))]
print("%-26s %-6s %8s %8s %14s  %s" % ("route", "bridge", "max s", "p95 s", "max from %gs" % settle, "not 200 (round time: code)"))
for i, name in enumerate(names):
    for bridge in ("busy", "idle"):
        got = sorted(rows.get((i, bridge), []))
        times = [t for _, _, t in got]
        late = [t for at, _, t in got if at >= settle] or [float("nan")]
        bad = ["%.1f:%s" % (at, c) for at, c, _ in got if c != "200"]
        print("%-26s %-6s %8.3f %8.3f %14.3f  %s" % (name, bridge, max(times), p95(times), max(late), " ".join(bad) or "-"))
print()
print("per round, seconds busy/idle:")
print("%5s " % "at" + " ".join("%13s" % n.replace(" (other)", "+")[-13:] for n in names))
for r in range(rounds):
    cell = {}
    for (i, bridge), got in rows.items():
        for at, _, took in got:
            if abs(at - r * period) < 1e-6: cell[(i, bridge)] = took
    print("%5.1f " % (r * period) + " ".join("%6.2f/%-6.2f" % (cell.get((i, "busy"), float("nan")),
                                                            cell.get((i, "idle"), float("nan"))) for i in range(len(names))))
PY
answered=$(cat "$work"/selects/* 2>/dev/null | sort | uniq -c | awk '{printf "%s %s; ", $2, $1}')
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg); the selects' answers so far (status count): ${answered:-none}"
peak() { awk '/VmHWM/ {printf "%.0f MiB", $2 / 1024}' "/proc/$1/status"; }
echo "peak resident memory: nodes $(peak "$sim_pid"), busy bridge $(peak "${bridge_pid[busy]}"), idle bridge $(peak "${bridge_pid[idle]}")"
echo "the busy bridge's warnings and errors, digits left out, by count:"
cat "$work"/log-busy/* 2>/dev/null | awk -F'\t' '$4 ~ /warning|error|panic/ {print $5}' | sed -E 's/[0-9]+/#/g' \
  | sort | uniq -c | sort -rn | head -8 || true
