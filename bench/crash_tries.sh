#!/usr/bin/env bash
# Crashes under load (not run in CI): how often a fault signal sent to one thread of a busy bridge
# leaves the process hanging, and how often it leaves a whole crash dump.
# A 3-node simulated cluster with the table demo_large (KVN_ROWS rows, default 1,000,000); for each
# try a fresh bridge in front of it, loaded with slowly read selects over all the rows, status routes
# and static files (bench/crash_load.py), then, once the load runs, SIGSEGV or SIGBUS (in turn) sent
# to one of its threads, with kill (to the thread id: the signal is the process's, the system prefers
# that thread) or with tgkill (to that very thread). The threads are taken by kind in turn: the main
# thread, the logger's writer, the thread that waits for console signals, the client broker's and
# any other (workers, cluster threads). A bridge still running 12 s after the signal counts as hung
# (and is killed).
# KVN_TRIES tries per binary and way of sending (default 100); KVN_KINDS the kinds of thread taken
# in turn (default "main logger console broker other"). KVN_HTTPD names the binary to measure
# (no build then); KVN_HTTPD_BEFORE another one, tried just before it each time, for a comparison.
# The table gives, per binary, way and kind of thread: tries, hangs, dumps with their END line, and
# the exit statuses (139 SIGSEGV, 135 SIGBUS).
# Usage: bench/crash_tries.sh
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/load_support.sh
tries=${KVN_TRIES:-100}
rows=${KVN_ROWS:-1000000}
before=${KVN_HTTPD_BEFORE:-}
ulimit -n 65536 2>/dev/null || true
ulimit -c 0

"$sim" --nodes 3 --host 127.0.0.1 --port 0 --large-table "$rows" > "$work/sim.out" &
pids+=($!)
for _ in $(seq 1 600); do [ "$(grep -c 'listening on' "$work/sim.out" || true)" -ge 3 ] && break; sleep 0.05; done
node=$(awk '/listening on/ {print $NF; exit}' "$work/sim.out")
[ -n "$node" ] || { echo "the simulated cluster did not start" >&2; exit 1; }
mkdir -p "$work/www"
head -c 200000 /dev/urandom > "$work/www/file.bin"
echo "<p>a page</p>" > "$work/www/page.html"

read -r -a kinds <<< "${KVN_KINDS:-main logger console broker other}"

# The thread of `kind` in the process, or nothing.
pick_thread() { # pid kind
  local pid=$1 kind=$2 tid comm call others=()
  for t in /proc/"$pid"/task/*; do
    tid=${t##*/}
    comm=$(cat "$t/comm" 2>/dev/null) || continue
    call=$(cut -d' ' -f1 "$t/syscall" 2>/dev/null) || call=
    case "$kind" in
      main) [ "$tid" = "$pid" ] && { echo "$tid"; return; } ;;
      logger) [[ $comm == asynchronous* ]] && { echo "$tid"; return; } ;;
      console) [ "$call" = 128 ] && { echo "$tid"; return; } ;;
      broker) [[ $comm == client\ broker* ]] && { echo "$tid"; return; } ;;
      other) [ "$tid" != "$pid" ] && [[ $comm != asynchronous* && $comm != client\ broker* ]] && [ "$call" != 128 ] &&
               others+=("$tid") ;;
    esac
  done
  [ ${#others[@]} -gt 0 ] && echo "${others[RANDOM % ${#others[@]}]}"
  return 0
}

# One try: prints "binary way kind outcome dump".
try_once() { # label binary way kind signal
  local label=$1 binary=$2 way=$3 kind=$4 signal=$5
  local port log pid load tid outcome dump
  port=$(free_port)
  log=$(mktemp -d "$work/log.XXXXXX")
  "$binary" --address "127.0.0.1:$port" --threads 4 --root "$work/www" --node "$node" --log-level error \
    --log-directory "$log" >/dev/null 2>&1 &
  pid=$!
  wait_port "$port"
  python3 bench/crash_load.py "$port" "$rows" > /dev/null 2>&1 &
  load=$!
  sleep 1
  tid=$(pick_thread "$pid" "$kind")
  if [ -z "$tid" ]; then
    kill -TERM "$load" "$pid" 2>/dev/null || true
    wait "$load" "$pid" 2>/dev/null || true
    echo "$label $way $kind none -"
    rm -rf "$log"
    return
  fi
  if [ "$way" = kill ]; then kill -s "$signal" "$tid" 2>/dev/null || true
  else python3 -c "import ctypes, signal, sys; sys.exit(ctypes.CDLL(None).syscall(234, $pid, $tid, signal.SIG$signal))" || true
  fi
  crash_outcome "$pid"
  kill -TERM "$load" 2>/dev/null || true
  wait "$load" 2>/dev/null || true
  dump=$(cat "$log"/*crash_dump* 2>/dev/null | grep -c -- '-- END KELVARIN ERROR DUMP --' || true)
  echo "$label $way $kind $outcome $dump"
  rm -rf "$log"
}

echo "== crash tries: $(date -u +%FT%TZ), $(nproc) cpus, $tries tries per binary and way, $rows rows"
echo "   binaries: after $httpd${before:+, before $before}"
results="$work/results"
: > "$results"
for way in kill tgkill; do
  for i in $(seq 0 $((tries - 1))); do
    kind=${kinds[i % ${#kinds[@]}]}
    signal=SEGV; [ $((i / ${#kinds[@]} % 2)) -eq 1 ] && signal=BUS
    # Bash tells of every bridge a signal ended: not wanted here.
    [ -n "$before" ] && try_once before "$before" "$way" "$kind" "$signal" >> "$results" 2>/dev/null
    try_once after "$httpd" "$way" "$kind" "$signal" >> "$results" 2>/dev/null
  done
done

printf "%-7s %-7s %-8s %6s %6s %6s  %s\n" binary way thread tries hangs dumps "exit statuses (count)"
awk '{ key = $1 " " $2 " " $3; tries[key]++; if ($4 == "hang") hangs[key]++; if ($5 > 0) dumps[key]++;
       if ($4 != "hang") st[key] = st[key] " " $4 }
     END { for (k in tries) { split(k, f, " "); n = split(st[k], s, " "); delete c; out = "";
             for (i = 1; i <= n; i++) c[s[i]]++; for (v in c) out = out v "x" c[v] " ";
             printf "%-7s %-7s %-8s %6d %6d %6d  %s\n", f[1], f[2], f[3], tries[k], hangs[k], dumps[k], out } }' \
  "$results" | sort
