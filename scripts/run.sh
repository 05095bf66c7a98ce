#!/usr/bin/env bash
# Installs what is missing, builds, and runs the bridge against a local simulated cluster:
# kvn_simcluster (3 nodes from 127.0.0.1:2836) and kvn_httpd on 127.0.0.1:8080. Ctrl-C stops both.
# `bash scripts/run.sh --help` tells which environment variables choose other ports.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/demo.sh

usage() {
  cat <<'EOF'
Usage: bash scripts/run.sh [--help]

Installs what is missing, builds, and runs the bridge (kvn_httpd) against a local simulated
three-node cluster (kvn_simcluster); the console is then at http://<KVN_LISTEN>/view/.
Ctrl-C stops both.

Environment:
  KVN_LISTEN     address:port the bridge listens on        (default 127.0.0.1:8080)
  KVN_NODE_PORT  port of the first simulated node; the three
                 nodes take it and the next two ports       (default 2836)

Example, when those ports are taken:
  KVN_LISTEN=127.0.0.1:8081 KVN_NODE_PORT=3836 bash scripts/run.sh
EOF
}

case "${1:-}" in
  -h|--help) usage; exit 0 ;;
  "") ;;
  *) usage >&2; exit 2 ;;
esac

listen=${KVN_LISTEN:-127.0.0.1:8080}
node_port=${KVN_NODE_PORT:-2836}
other_ports="choose other ports with KVN_LISTEN and KVN_NODE_PORT, e.g. KVN_LISTEN=127.0.0.1:8081 KVN_NODE_PORT=3836 bash scripts/run.sh"

bash scripts/install-deps.sh
bash scripts/build.sh plain

root=$(pwd)

if [ ! -x "$root/build/bridge/kvn_httpd" ]; then
  echo "The bridge program (kvn_httpd) is not part of this build yet." >&2
  exit 1
fi

pids=()
outputs=()
cleanup() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -f "${outputs[@]}"
}
trap cleanup EXIT
# A stop asked for with Ctrl-C (or TERM) is a success.
trap 'cleanup; exit 0' INT TERM

# A program that does not come to serve ends this script with its status (1 when it hung), with a
# word on how to pick other ports.
wait_until_ready() { # pid output text count what
  local status=0
  demo_wait_ready "$1" "$2" "$3" "$4" || status=$?
  case "$status" in
    0) return 0 ;;
    124) echo "run.sh: $5 did not start within 30 s" >&2; exit 1 ;;
    *) echo "run.sh: $5 did not start (exit status $status; its reason is above): if a port is taken, $other_ports" >&2
       exit "$status" ;;
  esac
}

sim_output=$(mktemp); outputs+=("$sim_output")
demo_start_cluster shown "$sim_output" "$root/build" "$node_port"
pids+=("$demo_pid")
wait_until_ready "$demo_pid" "$sim_output" "${demo_cluster_ready[@]}" "the simulated cluster (ports from $node_port)"

httpd_output=$(mktemp); outputs+=("$httpd_output")
demo_start_bridge shown "$httpd_output" "$root/build" "$listen" "$node_port" "$root"
pids+=("$demo_pid")
wait_until_ready "$demo_pid" "$httpd_output" "${demo_bridge_ready[@]}" "the bridge (on $listen)"

echo
echo "kelvarin bridge: http://$listen/view/   (Ctrl-C stops the bridge and the simulated cluster)"
# Either one ending on its own ends the demo, with its status.
status=0
wait -n "${pids[@]}" || status=$?
[ "$status" -eq 0 ] || echo "run.sh: a program of the demo failed (exit status $status); stopping the other" >&2
exit "$status"
