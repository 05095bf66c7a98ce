#!/usr/bin/env bash
# Jumps to nowhere (not run in CI): how often a call through a bad function pointer, made as the
# processor makes it, leaves a whole crash dump whose back-trace goes on from the caller.
# For each try a fresh bridge serving files (no cluster behind it); once its main thread waits for
# the others (in a futex), gdb stops that thread in the system call, keeps the call from being
# restarted, pushes the current pc as a return address and sets the pc to the target, then
# detaches: the thread faults at once, as after a `call` through a corrupted pointer. A bridge still
# running 12 s after the detach counts as hung (and is killed).
# With KVN_AT_ONCE=1 the jump is made as soon as the port takes connections, wherever the main
# thread is then: the port listens before the main thread starts the server's threads, and inside
# the C library's thread creation every signal is blocked, so that a fault there ends the process at
# once, before any handler runs (no dump file at all).
# KVN_TRIES tries per binary and target (default 100); KVN_TARGETS the pcs jumped to (default
# "0x414141414140 0 0xffffffff81000000": unmapped, null, a kernel address). KVN_HTTPD names the
# binary to measure (no build then); KVN_HTTPD_BEFORE another one, tried just before it each time,
# for a comparison.
# The table gives, per binary and target: tries, hangs, dump files left, whole dumps (BEGIN, a
# back-trace, END), back-traces that name main, jumps made while the main thread had SIGSEGV
# blocked, and the exit statuses (139 is SIGSEGV).
# Usage: bench/crash_jumps.sh
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/load_support.sh
install_missing gdb gdb
tries=${KVN_TRIES:-100}
before=${KVN_HTTPD_BEFORE:-}
read -r -a targets <<< "${KVN_TARGETS:-0x414141414140 0 0xffffffff81000000}"
ulimit -c 0

mkdir -p "$work/www"
echo "<p>a page</p>" > "$work/www/page.html"

# One try: prints "binary target outcome files whole main blocked".
try_once() { # label binary target
  local label=$1 binary=$2 target=$3
  local port log pid outcome files whole main mask blocked
  port=$(free_port)
  log=$(mktemp -d "$work/log.XXXXXX")
  "$binary" --address "127.0.0.1:$port" --threads 2 --root "$work/www" --node 127.0.0.1:1 --log-level error \
    --log-directory "$log" >/dev/null 2>&1 &
  pid=$!
  wait_port "$port"
  if [ "${KVN_AT_ONCE:-0}" != 1 ]; then
    for _ in $(seq 1 600); do
      [ "$(cut -d' ' -f1 "/proc/$pid/task/$pid/syscall" 2>/dev/null)" = 202 ] && break
      sleep 0.02
    done
  fi
  # The main thread's blocked signals, read while gdb holds it: SIGSEGV is bit 10 (0x400).
  gdb -p "$pid" -batch -nx -iex 'set auto-load off' -iex 'set debuginfod enabled off' \
    -ex "shell grep '^SigBlk' /proc/$pid/task/$pid/status" \
    -ex 'set $orig_rax = -1' -ex 'set $sp = $sp - 8' -ex 'set *(unsigned long *)$sp = $pc' \
    -ex "set \$pc = $target" -ex detach -ex quit > "$log.gdb" 2>&1 || true
  mask=$(awk '/^SigBlk/ { print $2 }' "$log.gdb")
  blocked=$(( (0x${mask:-0} >> 10) & 1 ))
  crash_outcome "$pid"
  files=$(find "$log" -name '*crash_dump*' | wc -l)
  whole=0
  main=0
  if [ "$files" -gt 0 ]; then
    local text
    text=$(cat "$log"/*crash_dump*)
    if grep -q -- '-- BEGIN KELVARIN ERROR DUMP --' <<< "$text" && grep -q '^Backtrace:$' <<< "$text" &&
       grep -q -- '-- END KELVARIN ERROR DUMP --' <<< "$text"; then
      whole=1
    fi
    grep -q ' - main$' <<< "$text" && main=1
  fi
  echo "$label $target $outcome $files $whole $main ${blocked:-0}"
  rm -rf "$log" "$log.gdb"
}

echo "== crash jumps: $(date -u +%FT%TZ), $(nproc) cpus, $tries tries per binary and target"
echo "   binaries: after $httpd${before:+, before $before}"
results="$work/results"
: > "$results"
for target in "${targets[@]}"; do
  for _ in $(seq 1 "$tries"); do
    # Bash tells of every bridge a signal ended: not wanted here.
    [ -n "$before" ] && try_once before "$before" "$target" >> "$results" 2>/dev/null
    try_once after "$httpd" "$target" >> "$results" 2>/dev/null
  done
done

printf "%-7s %-18s %6s %6s %6s %6s %6s %8s  %s\n" binary target tries hangs files whole main blocked \
  "exit statuses (count)"
awk '{ key = $1 " " $2; tries[key]++; if ($3 == "hang") hangs[key]++; else st[key] = st[key] " " $3;
       files[key] += ($4 > 0); whole[key] += $5; main[key] += $6; blocked[key] += $7 }
     END { for (k in tries) { split(k, f, " "); n = split(st[k], s, " "); delete c; out = "";
             for (i = 1; i <= n; i++) c[s[i]]++; for (v in c) out = out v "x" c[v] " ";
             printf "%-7s %-18s %6d %6d %6d %6d %6d %8d  %s\n", f[1], f[2], tries[k], hangs[k], files[k], whole[k],
                    main[k], blocked[k], out } }' \
  "$results" | sort
