#!/usr/bin/env bash
# The bridge's processor time per row of a large select, for one bridge or several builds side by
# side (not run in CI). A 3-node simulated cluster with the table demo_large (KVN_ROWS rows, default
# 1,000,000) serves every bridge; the bridges run side by side, each idle while another is asked.
# One client asks `select value from demo_large` over all its rows with date_format=js, no gzip,
# each answer read at full speed: a round asks each bridge in turn, the order turned by one every
# round, KVN_SELECTS times in a row (default 2). The bridge's user and system time over those
# selects (from /proc) and its minor page faults, divided by the rows answered, are the round's
# figures; KVN_ROUNDS rounds (default 20), after one select per bridge that is not counted (its
# handle, its first allocations). The table gives per bridge the median, least and most CPU per row
# over the rounds, the medians of the others, and the median of its ratios to the first bridge
# named, round by round: each ratio compares runs a few seconds apart, which a machine whose load
# changes needs.
# Cpus: the nodes KVN_NODE_CPUS (default 6,7), the bridges KVN_SERVER_CPUS (2,3), the client
# KVN_LOAD_CPUS (4,5); an empty value leaves that side unpinned. KVN_SWAP_CPUS=1 has the bridges and
# the client trade their cpus every other round, so that a difference between cores does not fall
# on one build. KVN_WORKERS: the bridges' worker threads (4).
# KVN_CALLGRIND=1 counts instructions instead, which a loaded machine leaves as they are: each bridge
# runs under callgrind, and after its select that is not counted, its next KVN_SELECTS selects are
# counted; the table gives the instructions per row of each bridge, and the functions whose counts
# differ most from the first bridge's.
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
pin() { [ -z "$1" ] || echo taskset -c "$1"; }

bridges=("$@")
[ ${#bridges[@]} -gt 0 ] || bridges=("this=$httpd")
[ "$callgrind" = 0 ] || install_missing valgrind valgrind

$(pin "$node_cpus") "$sim" --nodes 3 --host 127.0.0.1 --port 0 --large-table "$rows" > "$work/sim.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 600); do [ "$(grep -c 'listening on' "$work/sim.out" || true)" -ge 3 ] && break; sleep 0.05; done
node=$(awk '/listening on/ {print $NF; exit}' "$work/sim.out")
[ -n "$node" ] || { echo "the simulated cluster did not start" >&2; exit 1; }

names=() ports=() bridge_pids=()
for b in "${bridges[@]}"; do
  name=${b%%=*} binary=${b#*=}
  port=$(free_port)
  under=()
  [ "$callgrind" = 0 ] || under=(valgrind --tool=callgrind --instr-atstart=no "--callgrind-out-file=$work/cg.$name")
  $(pin "$server_cpus") "${under[@]}" "$binary" --address "127.0.0.1:$port" --threads "$workers" --root "$work" \
    --node "$node" --log-level warning >/dev/null 2>&1 &
  pids+=($!)
  names+=("$name") ports+=("$port") bridge_pids+=($!)
  for _ in $(seq 1 10); do wait_port "$port" 2>/dev/null && break; done
  wait_port "$port"
done

cat > "$work/drive.py" <<'PY'
# drive.py rows selects rounds swap bridge_cpus client_cpus name:port:pid ...: one line per bridge and
# round, "name round rows user_seconds system_seconds minor_faults wall_seconds", over its selects.
import os, subprocess, sys, time, urllib.parse
sys.path.insert(0, os.path.join(os.getcwd(), "bench"))
from http_clients import whole_reply
rows, selects, rounds, swap = (int(a) for a in sys.argv[1:5])
cpus = lambda text: {int(c) for part in text.split(",") if part for c in (
    range(int(part.split("-")[0]), int(part.split("-")[-1]) + 1))}
bridge_cpus, client_cpus = cpus(sys.argv[5]), cpus(sys.argv[6])
bridges = [(n, int(port), int(pid)) for n, port, pid in (b.split(":") for b in sys.argv[7:])]
hz = os.sysconf("SC_CLK_TCK")
target = "/query_exp?query=" + urllib.parse.quote(
    "select value from demo_large in range(2020-01-01, +%ds)" % rows, safe="") + "&date_format=js"

def usage(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) / hz, int(fields[12]) / hz, int(fields[7])

def pin(pid, where):
    # Every thread of the process: a thread keeps the affinity it had when it started.
    if not where: return
    for task in os.listdir("/proc/%d/task" % pid):
        try: os.sched_setaffinity(int(task), where)
        except OSError: pass

def get(port):
    status, _ = whole_reply("127.0.0.1", port, target)
    if status != "200": sys.exit("a select answered %s" % status)

# The bridges' handles and first allocations, outside the count.
for _, port, _ in bridges: get(port)
if os.environ.get("KVN_CALLGRIND", "0") != "0":
    # Instructions of the selects alone: the bridge runs uninstrumented up to them.
    for name, port, pid in bridges:
        subprocess.run(["callgrind_control", "-i", "on", str(pid)], check=True, capture_output=True)
        for _ in range(selects): get(port)
        subprocess.run(["callgrind_control", "-d", str(pid)], check=True, capture_output=True)
        print(name, rows * selects, flush=True)
    sys.exit(0)
for rnd in range(1, rounds + 1):
    bridge_at, client_at = bridge_cpus, client_cpus
    if swap and rnd % 2 == 0: bridge_at, client_at = client_at, bridge_at
    if client_at: os.sched_setaffinity(0, client_at)
    for i in range(len(bridges)):
        name, port, pid = bridges[(i + rnd) % len(bridges)]
        pin(pid, bridge_at)
        before, began = usage(pid), time.monotonic()
        for _ in range(selects): get(port)
        after, took = usage(pid), time.monotonic() - began
        print(name, rnd, rows * selects, after[0] - before[0], after[1] - before[1], after[2] - before[2], took, flush=True)
PY

echo "== bridge CPU per row: $(date -u +%FT%TZ), $(nproc) cpus, load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "$callgrind" = 0 ]; then
  echo "   $rounds rounds of $selects selects of $rows rows (date_format=js, no gzip) per bridge, order turned each round"
else
  echo "   under callgrind: $selects selects of $rows rows (date_format=js, no gzip) per bridge"
fi
echo "   (nodes on cpus ${node_cpus:-any}, bridges on ${server_cpus:-any}, client on ${load_cpus:-any}$([ "$swap" = 1 ] && echo ', the two swapped every other round'); $workers workers)"
for b in "${bridges[@]}"; do echo "   ${b%%=*}: ${b#*=}"; done
targets=()
for i in "${!names[@]}"; do targets+=("${names[$i]}:${ports[$i]}:${bridge_pids[$i]}"); done
python3 "$work/drive.py" "$rows" "$selects" "$rounds" "$swap" "$server_cpus" "$load_cpus" "${targets[@]}" > "$work/results"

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
