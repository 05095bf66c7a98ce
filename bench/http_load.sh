#!/usr/bin/env bash
# Load benchmark of the bridge over loopback, one request per connection (not run in CI).
#  1. kvn_httpd against nginx on the same files, with the same number of workers, keepalive off and
#     gzip level 9 on both: a 1 KiB text file, a 64 KiB and a 1 MiB JSON file, at 1 and 4 workers.
#     The generator runs four threads over 64 connections (wrk -t4 -c64), so that it is not itself
#     the limit of either server at four workers.
#     Each case runs three interleaved pairs (kvn_httpd, then nginx); the table gives the requests/s
#     and latencies (p50, p99) of the pair with the median ratio, and the server CPU per request
#     (user + system time of the server processes, from /proc/<pid>/stat before and after each
#     run, averaged over the three runs).
#  2. /cluster_status against a 3-node simulated cluster at concurrency 1 and 16: requests/s,
#     latencies, and the share of a request's time spent outside the cluster round trips, taken as
#     the bridge's own CPU time per request over the mean latency (while a request waits on the
#     nodes the bridge has nothing else of its own to do).
# Usage: bench/http_load.sh [seconds per run]   (default 4: about three minutes in all; 1 for a
# quick check). KVN_HTTPD and KVN_SIMCLUSTER name other binaries to measure (no build then);
# KVN_JOBS bounds the build's parallel jobs. With KVN_HTTPD_PEER set, a second bridge binary (an
# earlier build, say) serves the same files beside the first in part 1, its runs interleaved with
# the others', and the table gets its requests/s, its CPU per request and the ratio of each pair.
set -euo pipefail
cd "$(dirname "$0")/.."

duration=${1:-4}
source bench/load_support.sh
install_missing wrk wrk nginx nginx-light
# nginx workers run as another user: they must be able to read the files.
chmod 755 "$work"

# The files: 1 KiB of text, and JSON documents of 64 KiB and 1 MiB.
mkdir -p "$work/www"
head -c 1024 /dev/zero | tr '\0' 'k' > "$work/www/small.txt"
python3 - "$work/www" <<'PY'
import json, sys
for name, size in (("data.json", 65536), ("large.json", 1 << 20)):
    rows, length, i = [], len('{"rows": []}'), 0
    while True:
        row = {"id": i, "name": "node-%04d" % i, "load": i * 0.125, "ok": i % 3 != 0}
        grown = length + len(json.dumps(row)) + (2 if rows else 0)
        if grown > size: break
        rows.append(row); length = grown; i += 1
    open(sys.argv[1] + "/" + name, "w").write(json.dumps({"rows": rows}))
PY

start_httpd() { # workers port [node [binary]]
  "${4:-$httpd}" --address "127.0.0.1:$2" --threads "$1" --root "$work/www" --node "${3:-127.0.0.1:1}" \
    --log-level error >/dev/null 2>&1 &
  pids+=($!)
  wait_port "$2"
}

stop_last() { local pid=${pids[-1]}; kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; unset 'pids[-1]'; }

# One wrk run: prints "requests/s requests p50 p99 mean-latency-us cpu-ticks", refusing runs with
# errors or non-2xx answers.
run() { # server-pid connections threads url [extra wrk options]
  local pid=$1 c=$2 t=$3 url=$4 out before after
  shift 4
  before=$(cpu_ticks "$pid")
  out=$(wrk -t"$t" -c"$c" -d"${duration}s" --timeout 30s --latency -H 'Connection: close' "$@" "$url")
  after=$(cpu_ticks "$pid")
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then echo "errors in the run against $url:" >&2; echo "$out" >&2; fi
  awk -v ticks=$(( after - before )) '
    function us(v) { if (v ~ /us$/) return v + 0; if (v ~ /ms$/) return v * 1000; if (v ~ /s$/) return v * 1000000; return v }
    /Requests\/sec/ {r = $2} / requests in / {n = $1} /^ +50%/ {p50 = $2} /^ +99%/ {p99 = $2}
    /^ +Latency / && !avg {avg = us($2)}
    END {print r, n, p50, p99, avg, ticks}' <<<"$out"
}

hz=$(getconf CLK_TCK)
echo "== load: $(uptime)"
echo "== static files, one request per connection, Accept-Encoding: gzip (wrk -t4 -c64, ${duration}s a run, 3 pairs)"
peer=${KVN_HTTPD_PEER:-}
printf '%-7s %-6s %10s %10s %6s  %-14s %-14s %-18s %9s %9s' workers file kvn_req/s nginx_req/s ratio \
  'kvn p50/p99' 'nginx p50/p99' 'ratios' 'kvn_us/r' 'nginx_us/r'
if [ -n "$peer" ]; then printf '  %10s %9s %-18s' peer_req/s peer_us/r 'kvn/peer CPU ratios'; fi
echo
for workers in 1 4; do
  port_k=$(free_port); start_httpd "$workers" "$port_k"; pid_k=${pids[-1]}
  if [ -n "$peer" ]; then port_p=$(free_port); start_httpd "$workers" "$port_p" "" "$peer"; pid_p=${pids[-1]}; fi
  port_n=$(free_port)
  start_nginx "$workers" "$port_n" "$work/www" "" 'gzip on; gzip_comp_level 9; gzip_min_length 1024; gzip_types application/json text/plain;'
  pid_n=${pids[-1]}
  for file in small.txt data.json large.json; do
    rows=()
    for _ in 1 2 3; do
      k=$(run "$pid_k" 64 4 "http://127.0.0.1:$port_k/view/$file" -H 'Accept-Encoding: gzip')
      n=$(run "$pid_n" 64 4 "http://127.0.0.1:$port_n/$file" -H 'Accept-Encoding: gzip')
      p=""
      if [ -n "$peer" ]; then p=$(run "$pid_p" 64 4 "http://127.0.0.1:$port_p/view/$file" -H 'Accept-Encoding: gzip'); fi
      rows+=("$k $n $p")
    done
    case $file in small.txt) size=1KiB ;; data.json) size=64KiB ;; *) size=1MiB ;; esac
    printf '%s\n' "${rows[@]}" | python3 -c '
import sys
workers, size, hz = sys.argv[1], sys.argv[2], int(sys.argv[3])
pairs = [line.split() for line in sys.stdin if line.strip()]
def per_request(rows, at):
    ticks = sum(float(r[at + 5]) for r in rows); n = sum(float(r[at + 1]) for r in rows)
    return ticks / hz / n * 1e6 if n else float("nan")
ratios = [float(p[0]) / float(p[6]) for p in pairs]
order = sorted(range(len(pairs)), key=lambda i: ratios[i])
m = pairs[order[len(order) // 2]]
line = "%-7s %-6s %10.0f %10.0f %6.2f  %-14s %-14s %-18s %9.1f %9.1f" % (
    workers, size, float(m[0]), float(m[6]), ratios[order[len(order) // 2]],
    m[2] + "/" + m[3], m[8] + "/" + m[9], ",".join("%.2f" % r for r in ratios),
    per_request(pairs, 0), per_request(pairs, 6))
if len(pairs[0]) > 12:
    cpu = lambda p, at: float(p[at + 5]) / float(p[at + 1])
    line += "  %10.0f %9.1f %-18s" % (sorted(float(p[12]) for p in pairs)[len(pairs) // 2], per_request(pairs, 12),
                                     ",".join("%.2f" % (cpu(p, 0) / cpu(p, 12)) for p in pairs))
print(line)
' "$workers" "$size" "$hz"
  done
  stop_last; stop_last
  if [ -n "$peer" ]; then stop_last; fi
done

echo
echo "== /cluster_status against a 3-node simulated cluster, 4 workers (${duration}s a run)"
"$sim" --nodes 3 --host 127.0.0.1 --port 0 > "$work/sim.out" &
pids+=($!)
for _ in $(seq 1 100); do [ "$(grep -c 'listening on' "$work/sim.out" || true)" -ge 3 ] && break; sleep 0.05; done
node=$(awk '/listening on/ {print $NF; exit}' "$work/sim.out")
port_k=$(free_port); start_httpd 4 "$port_k" "$node"; pid_k=${pids[-1]}
for c in 1 16; do
  t=$(( c < 4 ? c : 4 ))
  run "$pid_k" "$c" "$t" "http://127.0.0.1:$port_k/cluster_status" | python3 -c '
import sys
c, hz = sys.argv[1], int(sys.argv[2])
r, n, p50, p99, avg, ticks = sys.stdin.read().split()
cpu_us = float(ticks) / hz / float(n) * 1e6
print("concurrency %-3s %8.0f req/s  p50 %-9s p99 %-9s mean %7.0fus  bridge CPU %6.1fus/r  outside the round trips %4.1f%%" % (
    c, float(r), p50, p99, float(avg), cpu_us, 100 * min(1.0, cpu_us / float(avg))))
' "$c" "$hz"
done
