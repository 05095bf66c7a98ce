#!/usr/bin/env bash
# Kernel memory of connections whose peers read nothing (not run in CI). A fresh bridge serves a
# 2 MB file to N clients at once, each with a 4 KiB receive buffer, that send their request and one
# byte more and then read nothing; they keep their ends open for the span after which the bridge
# lets go of a peer that takes nothing (three deadlines of 30 s) and 30 s more, then close. Every 10 s the script prints the machine's TCP memory in
# pages (/proc/net/sockstat "TCP: ... mem"), the bridge's FIN-WAIT-1 sockets, those of them with
# bytes queued and the bytes queued, and the bridge's open descriptors. The last line is taken
# just before the clients close: what the kernel still holds for them then.
# The first deadline queues up to N times the file in the kernel, over a gigabyte at N = 1000, which
# slows every connection of the machine: run it on a machine of your own.
# Usage: bench/closed_connections.sh [clients]   (default 1000; about two and a half minutes)
# KVN_HTTPD names another binary to measure (no build then); KVN_THREADS the bridge's worker
# threads (default 4).
set -euo pipefail
cd "$(dirname "$0")/.."

clients=${1:-1000}
hold=120
source bench/load_support.sh

mkdir -p "$work/www"
head -c 2000000 /dev/urandom > "$work/www/file2m.bin"
port=$(free_port)
start_file_bridge "$httpd" "$port" "${KVN_THREADS:-4}"
pid=$bridge_pid

tcp_pages() { awk '$1 == "TCP:" {for (i = 2; i < NF; i++) if ($i == "mem") print $(i + 1)}' /proc/net/sockstat; }
# The bridge's FIN-WAIT-1 sockets: "all with_data queued_bytes" (ss gives the Send-Q second).
fin_wait_1() { ss -tnH state fin-wait-1 "( sport = :$port )" | awk '{n++; if ($2 > 0) {d++; q += $2}} END {print n + 0, d + 0, q + 0}'; }
sample() { # seconds
  read -r all with_data queued < <(fin_wait_1)
  printf '%6s %12s %12s %12s %15s %10s\n' "$1" "$(tcp_pages)" "$all" "$with_data" "$queued" "$(ls "/proc/$pid/fd" | wc -l)"
}

echo "== closed connections: $clients non-readers of a 2 MB file, held ${hold} s; $(uptime)"
echo "TCP memory before: $(tcp_pages) pages"
printf '%6s %12s %12s %12s %15s %10s\n' secs tcp_pages fin_wait_1 with_data queued_bytes bridge_fds
python3 bench/http_clients.py non_readers 127.0.0.1 "$port" "$clients" /view/file2m.bin "$hold" >/dev/null &
holder=$!
start=$(date +%s)
elapsed() { echo $(( $(date +%s) - start )); }
while [ "$(elapsed)" -lt $(( hold - 13 )) ]; do
  sample "$(elapsed)"
  sleep 10
done
# The last look, before the clients close.
left=$(( hold - 3 - $(elapsed) ))
[ "$left" -le 0 ] || sleep "$left"
sample "$(elapsed)"
wait "$holder"
echo "after the clients closed: TCP memory $(tcp_pages) pages"
