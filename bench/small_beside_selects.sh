#!/usr/bin/env bash
# Small requests beside a flood of large selects (not run in CI). A 3-node simulated cluster with the
# demo data and the table demo_large (KVN_ROWS rows, default 1,000,000), a bridge in front of it.
# Each run, on a cluster and a bridge of its own:
#  1. alone: KVN_ALONE (default 3) selects of all the rows of demo_large, one after another: the time
#     of each and the bridge's CPU it took (user + system time from /proc);
#  2. beside the flood: one client keeps KVN_SELECTS (32) of those selects running, each read at
#     full speed and asked again as soon as it is answered; after KVN_SETTLE seconds (5) a second
#     client asks `find(tag='demo_all')` and `select * from demo_ts in range(1969-12-30, +8d)` in
#     turn, KVN_ASKS times each (10) and for KVN_WINDOW seconds (30) at least: their answer times
#     and statuses. Over those KVN_WINDOW seconds, the large selects answered (by status) and the
#     bridge's CPU per large select answered 200.
# With KVN_HTTPD_PEER set, a second bridge binary (an earlier build, say) is measured too, its runs
# interleaved with the first's, KVN_ROUNDS times each (default 3); the table gives, per bridge, the
# medians and maxima over all its runs.
# Cpus: the nodes KVN_NODE_CPUS (default 6,7), the bridge KVN_SERVER_CPUS (2,3), the clients
# KVN_LOAD_CPUS (4,5); an empty value leaves that side unpinned. KVN_WORKERS: the bridge's worker
# threads (4). KVN_HTTPD and KVN_SIMCLUSTER name the binaries to measure (no build then); the nodes
# are the same for both bridges.
# Usage: bench/small_beside_selects.sh
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/load_support.sh
rows=${KVN_ROWS:-1000000}
selects=${KVN_SELECTS:-32}
asks=${KVN_ASKS:-10}
settle=${KVN_SETTLE:-5}
window=${KVN_WINDOW:-30}
alone=${KVN_ALONE:-3}
rounds=${KVN_ROUNDS:-3}
workers=${KVN_WORKERS:-4}
node_cpus=${KVN_NODE_CPUS-6,7}
server_cpus=${KVN_SERVER_CPUS-2,3}
load_cpus=${KVN_LOAD_CPUS-4,5}
peer=${KVN_HTTPD_PEER:-}
ulimit -n 65536 2>/dev/null || true

cat > "$work/drive.py" <<'PY'
# drive.py port bridge_pid rows selects asks settle window alone side round: one line per measure,
# as "side round kind seconds status [cpu seconds]".
import os, sys, threading, time, urllib.parse
sys.path.insert(0, os.path.join(os.getcwd(), "bench"))
from http_clients import whole_reply
port, pid, rows, selects, asks = (int(a) for a in sys.argv[1:6])
settle, window, alone = float(sys.argv[6]), float(sys.argv[7]), int(sys.argv[8])
side, rnd = sys.argv[9], sys.argv[10]
hz = os.sysconf("SC_CLK_TCK")
q = lambda s: urllib.parse.quote(s, safe="")
large = "/query_exp?query=" + q("select value from demo_large in range(2020-01-01, +%ds)" % rows) + "&date_format=js"
small = [("find", "/query_find?query=" + q("find(tag='demo_all')")),
         ("select", "/query_exp?query=" + q("select * from demo_ts in range(1969-12-30, +8d)") + "&date_format=js")]

def cpu():
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / hz

def get(target):
    began, status = time.monotonic(), "err"
    try:
        status, _ = whole_reply("127.0.0.1", port, target)
    except OSError:
        pass
    return time.monotonic() - began, status

def out(kind, took, status, extra=""):
    print("%s %s %s %.4f %s %s" % (side, rnd, kind, took, status, extra), flush=True)

for _ in range(alone):
    before = cpu()
    took, status = get(large)
    out("alone", took, status, "%.3f" % (cpu() - before))

stop, lock, done = False, threading.Lock(), []
def flood():
    while not stop:
        took, status = get(large)
        with lock: done.append((time.monotonic(), status))
for _ in range(selects): threading.Thread(target=flood, daemon=True).start()
time.sleep(settle)
began, before = time.monotonic(), cpu()
def measure():
    time.sleep(window)
    spent = cpu() - before
    with lock: answered = [s for at, s in done if at >= began]
    out("flood", window, "%d/%d" % (answered.count("200"), len(answered)), "%.3f" % spent)
measured = threading.Thread(target=measure)
measured.start()
# The second client asks for the whole window at least, so that it holds a place all along
# whichever bridge: the large selects then share the same places.
asked = 0
while asked < asks or time.monotonic() < began + window:
    for kind, target in small:
        took, status = get(target)
        out(kind, took, status)
    asked += 1
measured.join()
PY

run() { # side binary round
  $(pin "$node_cpus") "$sim" --nodes 3 --host 127.0.0.1 --port 0 --large-table "$rows" > "$work/sim.out" 2>&1 &
  local sim_pid=$!
  pids+=("$sim_pid")
  for _ in $(seq 1 600); do [ "$(grep -c 'listening on' "$work/sim.out" || true)" -ge 3 ] && break; sleep 0.05; done
  local node
  node=$(awk '/listening on/ {print $NF; exit}' "$work/sim.out")
  [ -n "$node" ] || { echo "the simulated cluster did not start" >&2; exit 1; }
  local port
  port=$(free_port)
  mkdir -p "$work/log-$1-$3"
  $(pin "$server_cpus") "$2" --address "127.0.0.1:$port" --threads "$workers" --root "$work" --node "$node" \
    --log-level warning --log-directory "$work/log-$1-$3" >/dev/null 2>&1 &
  local bridge_pid=$!
  pids+=("$bridge_pid")
  wait_port "$port"
  $(pin "$load_cpus") python3 "$work/drive.py" "$port" "$bridge_pid" "$rows" "$selects" "$asks" "$settle" "$window" \
    "$alone" "$1" "$3" >> "$work/results"
  kill -TERM "$bridge_pid" "$sim_pid" 2>/dev/null || true
  wait "$bridge_pid" "$sim_pid" 2>/dev/null || true
}

sides=("this:$httpd")
[ -z "$peer" ] || sides+=("peer:$peer")
echo "== small requests beside selects: $(date -u +%FT%TZ), $(nproc) cpus, load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "   $selects selects of $rows rows kept running, read at full speed; finds and small selects in turn after ${settle}s,"
echo "   $asks each and for ${window}s at least; the large selects counted over those ${window}s"
echo "   (nodes on cpus ${node_cpus:-any}, bridge on ${server_cpus:-any}, clients on ${load_cpus:-any}; $workers workers)"
for s in "${sides[@]}"; do echo "   ${s%%:*}: ${s#*:}"; done
echo "   nodes: $sim"
: > "$work/results"
for round in $(seq 1 "$rounds"); do
  for s in "${sides[@]}"; do run "${s%%:*}" "${s#*:}" "$round"; done
done

python3 - "$work/results" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
sides = list(dict.fromkeys(r[0] for r in rows))
def pick(side, kind): return [r for r in rows if r[0] == side and r[2] == kind]
def cell(v): return "%7.3f %7.3f %7.3f" % (statistics.median(v), sorted(v)[max(0, -(-9 * len(v) // 10) - 1)], max(v)) if v else "      -"
print("%-6s %-30s %23s  %s" % ("bridge", "what", "median     p90     max", "statuses"))
for side in sides:
    for kind, name in (("find", "find, s"), ("select", "small select, s"), ("alone", "1M-row select alone, s")):
        got = pick(side, kind)
        codes = {}
        for r in got: codes[r[4]] = codes.get(r[4], 0) + 1
        print("%-6s %-30s %23s  %s" % (side, name, cell([float(r[3]) for r in got]),
                                      " ".join("%s:%d" % kv for kv in sorted(codes.items()))))
    alone = pick(side, "alone")
    print("%-6s %-30s %23s" % (side, "  its bridge CPU, s", cell([float(r[5]) for r in alone])))
    flood = pick(side, "flood")
    rate = [int(r[4].split("/")[0]) / float(r[3]) for r in flood]
    per = [float(r[5]) / max(int(r[4].split("/")[0]), 1) for r in flood]
    print("%-6s %-30s %23s  answered 200/all: %s" % (side, "flood: large 200s a second", cell(rate),
                                                    " ".join(r[4] for r in flood)))
    print("%-6s %-30s %23s" % (side, "flood: bridge CPU s per 200", cell(per)))
print()
print("per run, medians (s): find / small select / alone")
for side in sides:
    for rnd in sorted(set(r[1] for r in rows if r[0] == side), key=int):
        m = lambda k: statistics.median([float(r[3]) for r in rows if r[0] == side and r[1] == rnd and r[2] == k] or [float("nan")])
        print("  %-6s round %s: %7.3f / %7.3f / %7.3f" % (side, rnd, m("find"), m("select"), m("alone")))
PY
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "the bridges' warnings and errors, digits left out, by count:"
for s in "${sides[@]}"; do
  echo "  ${s%%:*}:"
  cat "$work"/log-"${s%%:*}"-*/* 2>/dev/null | awk -F'\t' '$4 ~ /warning|error|panic/ {print $5}' | sed -E 's/[0-9]+/#/g' \
    | sort | uniq -c | sort -rn | head -5 || true
done
