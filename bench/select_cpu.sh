#!/usr/bin/env bash
# The bridge's processor time per row of a large select, for one bridge or several builds side by
# side (not run in CI). A 3-node simulated cluster with the table demo_large (KVN_ROWS rows, default
# 1,000,000) serves every bridge. One client asks `select value from demo_large` over all its rows
# with date_format=js, no gzip, each answer read at full speed: a round asks each bridge in turn, the
# order turned by one every round, KVN_SELECTS times in a row (default 2). Each bridge is started
# anew for each round and its first select is not counted (its handle, its first allocations): a
# process's draw of where its heaps, stacks and libraries land shows in its processor time, and one
# process per build would keep its draw for every round. The bridge's user and system time over the
# counted selects (from /proc) and its minor page faults, divided by the rows answered, are the
# round's figures; KVN_ROUNDS rounds (default 20). The table gives per bridge the median, least and
# most CPU per row over the rounds, the medians of the others, and the median of its ratios to the
# first bridge named, round by round, with the interval it may lie in given how the rounds scatter:
# each ratio compares runs a few seconds apart, which a machine whose load changes needs.
# Cpus: the nodes KVN_NODE_CPUS (default 6,7), the bridges KVN_SERVER_CPUS (2,3), the client
# KVN_LOAD_CPUS (4,5); an empty value leaves that side unpinned. KVN_SWAP_CPUS=1 has the bridges and
# the client trade their cpus every other round, so that a difference between cores does not fall
# on one build. KVN_WORKERS: the bridges' worker threads (4).
# KVN_CALLGRIND=1 counts instructions instead, which a loaded machine leaves as they are: each bridge
# runs once under callgrind, and after its select that is not counted, its next KVN_SELECTS selects
# are counted; the table gives the instructions per row of each bridge, and the functions whose
# counts differ most from the first bridge's.
# Usage: bench/select_cpu.sh [name=binary ...]   (default: this build, as "this"). KVN_SIMCLUSTER
# names the nodes' binary; with no binary given, the project is built first.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -gt 0 ] && [ -z "${KVN_HTTPD:-}" ]; then KVN_HTTPD=${1#*=}; fi
source bench/load_support.sh
rows=${KVN_ROWS:-1000000}
selects=${KVN_SELECTS:-2}
rounds=${KVN_ROUNDS:-20}
workers=${KVN_WORKERS:-4}
node_cpus=${KVN_NODE_CPUS-6,7}
server_cpus=${KVN_SERVER_CPUS-2,3}
load_cpus=${KVN_LOAD_CPUS-4,5}
swap=${KVN_SWAP_CPUS:-0}
callgrind=${KVN_CALLGRIND:-0}
ulimit -n 65536 2>/dev/null || true

bridges=("$@")
[ ${#bridges[@]} -gt 0 ] || bridges=("this=$httpd")
[ "$callgrind" = 0 ] || install_missing valgrind valgrind

$(pin "$node_cpus") "$sim" --nodes 3 --host 127.0.0.1 --port 0 --large-table "$rows" > "$work/sim.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 600); do [ "$(grep -c 'listening on' "$work/sim.out" || true)" -ge 3 ] && break; sleep 0.05; done
node=$(awk '/listening on/ {print $NF; exit}' "$work/sim.out")
[ -n "$node" ] || { echo "the simulated cluster did not start" >&2; exit 1; }

names=()
for b in "${bridges[@]}"; do names+=("${b%%=*}"); done

cat > "$work/drive.py" <<'PY'
# drive.py work node workers rows selects rounds swap callgrind bridge_cpus client_cpus name=binary ...:
# one line per bridge and round, "name round rows user_seconds system_seconds minor_faults
# wall_seconds", over its selects; under callgrind, "name rows" once per bridge.
import atexit, os, socket, subprocess, sys, time, urllib.parse
sys.path.insert(0, os.path.join(os.getcwd(), "bench"))
from http_clients import whole_reply
work, node = sys.argv[1], sys.argv[2]
workers, rows, selects, rounds, swap, callgrind = (int(a) for a in sys.argv[3:9])
cpus = lambda text: {int(c) for part in text.split(",") if part for c in (
    range(int(part.split("-")[0]), int(part.split("-")[-1]) + 1))}
bridge_cpus, client_cpus = cpus(sys.argv[9]), cpus(sys.argv[10])
bridges = [b.split("=", 1) for b in sys.argv[11:]]
hz = os.sysconf("SC_CLK_TCK")
target = "/query_exp?query=" + urllib.parse.quote(
    "select value from demo_large in range(2020-01-01, +%ds)" % rows, safe="") + "&date_format=js"

def usage(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) / hz, int(fields[12]) / hz, int(fields[7])

def get(port):
    status, _ = whole_reply("127.0.0.1", port, target)
    if status != "200": sys.exit("a select answered %s" % status)

def start(name, binary, where):
    # A process of its own each time: where its heaps, stacks and libraries land differs from one
    # start to the next, and so does what that costs; one process per build would keep its draw.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    under = ["valgrind", "--tool=callgrind", "--instr-atstart=no", "--callgrind-out-file=%s/cg.%s" % (work, name)]
    bridge = subprocess.Popen((under if callgrind else []) + [
        binary, "--address", "127.0.0.1:%d" % port, "--threads", str(workers), "--root", work, "--node", node,
        "--log-level", "warning"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        preexec_fn=(lambda: os.sched_setaffinity(0, where)) if where else None)
    # Stopped whatever ends this driver.
    atexit.register(lambda: bridge.poll() is not None or stop(bridge))
    for _ in range(1200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            if bridge.poll() is not None: sys.exit("%s did not start" % binary)
            time.sleep(0.05)
    # Its handle and first allocations, outside the count.
    get(port)
    return bridge, port

def stop(bridge):
    bridge.terminate()
    bridge.wait()

if callgrind:
    # Instructions of the selects alone: the bridge runs uninstrumented up to them.
    for name, binary in bridges:
        bridge, port = start(name, binary, bridge_cpus)
        subprocess.run(["callgrind_control", "-i", "on", str(bridge.pid)], check=True, capture_output=True)
        for _ in range(selects): get(port)
        subprocess.run(["callgrind_control", "-d", str(bridge.pid)], check=True, capture_output=True)
        stop(bridge)
        print(name, rows * selects, flush=True)
    sys.exit(0)
for rnd in range(1, rounds + 1):
    bridge_at, client_at = bridge_cpus, client_cpus
    if swap and rnd % 2 == 0: bridge_at, client_at = client_at, bridge_at
    if client_at: os.sched_setaffinity(0, client_at)
    for i in range(len(bridges)):
        name, binary = bridges[(i + rnd) % len(bridges)]
        bridge, port = start(name, binary, bridge_at)
        before, began = usage(bridge.pid), time.monotonic()
        for _ in range(selects): get(port)
        after, took = usage(bridge.pid), time.monotonic() - began
        stop(bridge)
        print(name, rnd, rows * selects, after[0] - before[0], after[1] - before[1], after[2] - before[2], took, flush=True)
PY

echo "== bridge CPU per row: $(date -u +%FT%TZ), $(nproc) cpus, load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "$callgrind" = 0 ]; then
  echo "   $rounds rounds of $selects selects of $rows rows (date_format=js, no gzip) per bridge, order turned each round,"
  echo "   each bridge started anew for each round and its first select not counted"
else
  echo "   under callgrind: $selects selects of $rows rows (date_format=js, no gzip) per bridge"
fi
echo "   (nodes on cpus ${node_cpus:-any}, bridges on ${server_cpus:-any}, client on ${load_cpus:-any}$([ "$swap" = 1 ] && echo ', the two swapped every other round'); $workers workers)"
for b in "${bridges[@]}"; do echo "   ${b%%=*}: ${b#*=}"; done
[ "$callgrind" = 0 ] || callgrind=1
python3 "$work/drive.py" "$work" "$node" "$workers" "$rows" "$selects" "$rounds" "$swap" "$callgrind" "$server_cpus" \
  "$load_cpus" "${bridges[@]}" > "$work/results"

if [ "$callgrind" != 0 ]; then
  for name in "${names[@]}"; do callgrind_annotate --threshold=100 "$work/cg.$name.1" > "$work/cg.$name.txt" 2>/dev/null; done
  python3 - "$work" "${names[@]}" <<'PY'
import re, sys
work, names = sys.argv[1], sys.argv[2:]
rows = {l.split()[0]: int(l.split()[1]) for l in open(work + "/results") if l.strip()}
line = re.compile(r"^\s*([\d,]+) \(\s*[\d.]+%\)\s+(.*?)(?: \[[^]]*\])?$")
per_row = {}
for name in names:
    costs = {}
    for l in open("%s/cg.%s.txt" % (work, name)):
        m = line.match(l)
        if m: costs[m.group(2)] = costs.get(m.group(2), 0) + int(m.group(1).replace(",", ""))
    per_row[name] = {f: c / rows[name] for f, c in costs.items()}
first = names[0]
print("instructions per row (callgrind, the selects alone):")
for name in names:
    total = per_row[name].get("PROGRAM TOTALS", 0)
    print("  %-8s %10.2f  (%+.4f%% against %s)" % (name, total, 100 * (total / per_row[first]["PROGRAM TOTALS"] - 1), first))
for name in names[1:]:
    a, b = per_row[first], per_row[name]
    moved = sorted((f for f in set(a) | set(b) if f != "PROGRAM TOTALS"), key=lambda f: -abs(b.get(f, 0) - a.get(f, 0)))
    print("functions that differ most, %s against %s (instructions per row; %s's own):" % (name, first, first))
    for f in moved[:8]:
        print("  %+10.4f %10.4f  %s" % (b.get(f, 0) - a.get(f, 0), a.get(f, 0), f[:110]))
print("leading functions of %s:" % first)
for f, c in sorted(per_row[first].items(), key=lambda kv: -kv[1])[1:9]:
    print("  %10.2f  %s" % (c, f[:110]))
PY
  exit 0
fi

python3 - "$work/results" "${names[@]}" <<'PY'
import random, statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip()]
names = sys.argv[2:]
# Per bridge and round: CPU, user, system and wall ns per row, minor faults per 1000 rows.
per_row = {}
for name, rnd, n, user, system, faults, wall in rows:
    n = int(n)
    per_row.setdefault(name, {})[int(rnd)] = ((float(user) + float(system)) / n * 1e9, float(user) / n * 1e9,
                                               float(system) / n * 1e9, int(faults) / n * 1e3, float(wall) / n * 1e9)
first = names[0]
# Where the median ratio may lie, given how the rounds scatter: the 2.5th and 97.5th percentiles of the
# medians of 2000 resamples of the rounds.
random.seed(1)
def spread(ratios):
    medians = sorted(statistics.median(random.choices(ratios, k=len(ratios))) for _ in range(2000))
    return medians[50], medians[1949]
print("%-8s %23s %7s %7s %9s %7s  %s" % ("bridge", "CPU ns/row: median min max", "user", "system", "faults/krow",
                                         "wall", "CPU ratio to %s: median [95%% interval] (round by round)" % first))
for name in names:
    at = lambda i: [v[i] for v in per_row[name].values()]
    ratios = [per_row[name][r][0] / per_row[first][r][0] for r in sorted(per_row[name]) if r in per_row[first]]
    print("%-8s %11.1f %5.1f %5.1f %7.1f %7.1f %9.2f %7.1f  %.3f [%.3f, %.3f] (%s)" % (
        name, statistics.median(at(0)), min(at(0)), max(at(0)), statistics.median(at(1)), statistics.median(at(2)),
        statistics.median(at(3)), statistics.median(at(4)), statistics.median(ratios), *spread(ratios),
        " ".join("%.3f" % r for r in ratios)))
PY
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
