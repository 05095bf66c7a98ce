#!/usr/bin/env bash
# The bridge's cluster routes over loopback, against a 3-node simulated cluster (not run in CI).
#  1. Beside their floor: /cluster_status and /global_status at 1 and 16 connections, one request
#     per connection, the bridge's CPU per request (user + system time from /proc) against the
#     floor's: the same round trips to the same nodes made by a minimal loop over plain sockets
#     (bench/cluster_floor_bench.cpp, as many threads as connections), plus the same reply bytes
#     served as a static file by nginx (as many workers as the bridge). Interleaved rounds; the
#     table gives the medians and the ratio bridge / floor of each round.
#  2. /cluster_status at 1, 64, 256 and 512 connections: requests/s, latencies (p50, p99), errors
#     (socket errors and non-2xx answers, of all runs) and the bridge's CPU per request. Three
#     interleaved rounds; the table gives the run with the median requests/s.
#  3. A node that accepts and never answers, with 70 requests waiting on it: the healthy route at
#     64 connections meanwhile, the bridge's CPU over 10 s of that waiting, and when the 70 were
#     answered.
# The servers (bridge, floor loop, nginx) share two cores, the load generator has two others and
# the nodes two more: KVN_SERVER_CPUS (default 2,3), KVN_LOAD_CPUS (4,5), KVN_NODE_CPUS (6,7); an
# empty value leaves that side unpinned. KVN_WORKERS: the bridge's worker threads (default 4).
# KVN_ROUNDS: the rounds of part 1 (default 5); KVN_PARTS: the parts to run (default "1 2 3").
# With KVN_HTTPD_PEER set, a second bridge binary (an earlier build, say) runs beside the first on
# the same cluster, its runs interleaved with the first's, and each table gets its ratio.
# Usage: bench/cluster_sweep.sh [seconds per run]   (default 4; 1 for a quick check). KVN_HTTPD,
# KVN_SIMCLUSTER and KVN_FLOOR_BENCH name other binaries to measure (no build then).
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${1:-4}
source bench/load_support.sh
install_missing wrk wrk nginx nginx-light
floor_bench=${KVN_FLOOR_BENCH:-$PWD/build/bench/bench_cluster_floor_bench}
workers=${KVN_WORKERS:-4}
rounds=${KVN_ROUNDS:-5}
parts=" ${KVN_PARTS:-1 2 3} "
part() { [[ $parts == *" $1 "* ]]; }
server_cpus=${KVN_SERVER_CPUS-2,3}
load_cpus=${KVN_LOAD_CPUS-4,5}
node_cpus=${KVN_NODE_CPUS-6,7}
hz=$(getconf CLK_TCK)
# 512 connections at once, and as many sockets again on the bridge's side.
ulimit -n 65536 2>/dev/null || true
# nginx workers run as another user: they must be able to read the files.
chmod 755 "$work"

$(pin "$node_cpus") "$sim" --nodes 3 --host 127.0.0.1 --port 0 > "$work/sim.out" &
pids+=($!)
for _ in $(seq 1 100); do [ "$(grep -c 'listening on' "$work/sim.out" || true)" -ge 3 ] && break; sleep 0.05; done
node=$(awk '/listening on/ {print $NF; exit}' "$work/sim.out")

# The silent node of part 3, which the bridges must be allowed to ask.
silent_port=$(free_port)
names=(kvn); binaries=("$httpd")
[ -n "${KVN_HTTPD_PEER:-}" ] && { names+=(peer); binaries+=("$KVN_HTTPD_PEER"); }
declare -A port bridge
for i in "${!names[@]}"; do
  n=${names[$i]}
  port[$n]=$(free_port)
  $(pin "$server_cpus") "${binaries[$i]}" --address "127.0.0.1:${port[$n]}" --threads "$workers" --root "$work" \
    --node "$node" --allowed-node "127.0.0.1:$silent_port" --log-level error >/dev/null 2>&1 &
  pids+=($!)
  bridge[$n]=$!
  wait_port "${port[$n]}"
done

# One wrk run: "requests/s requests p50 p99 errors cpu-ticks".
run() { # pid port connections target
  local pid=$1 p=$2 c=$3 target=$4 t out before after
  t=$(( c < 2 ? c : 2 ))
  before=$(cpu_ticks "$pid")
  out=$($(pin "$load_cpus") wrk -t"$t" -c"$c" -d"${duration}s" --timeout 70s --latency -H 'Connection: close' \
    "http://127.0.0.1:$p$target")
  after=$(cpu_ticks "$pid")
  awk -v ticks=$(( after - before )) '
    /Requests\/sec/ {r = $2} / requests in / {n = $1} /^ +50%/ {p50 = $2} /^ +99%/ {p99 = $2}
    /Socket errors/ {gsub(",", ""); e += $4 + $6 + $8 + $10}
    /Non-2xx/ {e += $NF}
    END {print r, n, p50, p99, e + 0, ticks}' <<<"$out"
}

# CPU microseconds per request of a wrk run.
us_per_request() { awk -v hz="$hz" '{ printf "%.1f", ($2 > 0 ? $6 / hz / $2 * 1e6 : -1) }'; }

# One run of the floor loop on the servers' cores: its CPU microseconds per request.
floor_run() { # benchmark connections
  local out
  out=$(KVN_FLOOR_NODE="$node" $(pin "$server_cpus") "$floor_bench" --benchmark_min_time="$duration" \
    --benchmark_format=json --benchmark_filter="^floor_$1/real_time/threads:$2\$" 2>/dev/null)
  python3 -c 'import json, sys; print("%.1f" % json.load(sys.stdin)["benchmarks"][0]["cpu_us_per_request"])' <<<"$out"
}

# The same bytes as each route's reply body, as static files for nginx.
mkdir -p "$work/www"
declare -A target=([cluster_status]=/cluster_status [global_status]=/global_status)
for route in cluster_status global_status; do
  python3 -c 'import sys, urllib.request; sys.stdout.buffer.write(urllib.request.urlopen(sys.argv[1]).read())' \
    "http://127.0.0.1:${port[kvn]}${target[$route]}" > "$work/www/$route.json"
done
nginx_port=$(free_port)
start_nginx "$workers" "$nginx_port" "$work/www" "$server_cpus"
nginx_pid=${pids[-1]}

echo "== sweep: $(uptime)"
echo "== beside the floor: bridge CPU per request against the same round trips by a minimal loop plus nginx"
echo "   serving the same bytes; $workers workers, ${duration}s a run, $rounds interleaved rounds, medians"
echo "   (servers on cpus ${server_cpus:-any}, load on ${load_cpus:-any}, nodes on ${node_cpus:-any})"
part 1 && printf '%-15s %-4s %-6s %10s %9s %9s %9s %7s  %s\n' route conn bridge 'us/r' 'loop' 'static' 'floor' ratio \
  'ratios of the rounds'
part 1 && for route in cluster_status global_status; do
  for c in 1 16; do
    declare -A measured=()
    for _ in $(seq 1 "$rounds"); do
      for n in "${names[@]}"; do
        measured[$n]+="$(run "${bridge[$n]}" "${port[$n]}" "$c" "${target[$route]}" | us_per_request) "
      done
      measured[loop]+="$(floor_run "$route" "$c") "
      measured[static]+="$(run "$nginx_pid" "$nginx_port" "$c" "/$route.json" | us_per_request) "
    done
    for n in "${names[@]}"; do
      python3 -c '
import statistics, sys
route, c, name = sys.argv[1:4]
bridge, loop, static = ([float(v) for v in a.split()] for a in sys.argv[4:7])
floors = [l + s for l, s in zip(loop, static)]
ratios = [b / f for b, f in zip(bridge, floors)]
print("%-15s %-4s %-6s %10.1f %9.1f %9.1f %9.1f %7.2f  %s" % (route, c, name, statistics.median(bridge),
      statistics.median(loop), statistics.median(static), statistics.median(floors), statistics.median(ratios),
      ",".join("%.2f" % r for r in ratios)))
' "/$route" "$c" "$n" "${measured[$n]}" "${measured[loop]}" "${measured[static]}"
    done
    unset measured
  done
done

part 2 || exit 0
echo
echo "== /cluster_status at growing connections, $workers workers, ${duration}s a run, 3 interleaved rounds"
declare -A rows
for round in 1 2 3; do
  for c in 1 64 256 512; do
    for n in "${names[@]}"; do rows[$n,$c]+="$(run "${bridge[$n]}" "${port[$n]}" "$c" /cluster_status);"; done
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

part 3 || exit 0
echo
echo "== a node that accepts and never answers, 70 requests waiting on it"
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
  read -r rps _ p50 p99 errors _ <<<"$(run "${bridge[$n]}" "${port[$n]}" 64 /cluster_status)"
  printf '%s: healthy /cluster_status at 64 connections meanwhile: %.0f req/s, p50/p99 %s/%s, errors %s\n' \
    "$n" "$rps" "$p50" "$p99" "$errors"
  before=$(cpu_ticks "${bridge[$n]}"); sleep 10; after=$(cpu_ticks "${bridge[$n]}")
  python3 -c 'import sys; print("%s: bridge CPU over 10 s of waiting: %.1f %% of one core" % (sys.argv[3],
    100.0 * int(sys.argv[1]) / int(sys.argv[2]) / 10))' $(( after - before )) "$hz" "$n"
  wait "$waiters" || true
  echo "$n: $(cat "$work/waiters.$n")"
done
