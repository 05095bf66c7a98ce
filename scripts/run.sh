#!/usr/bin/env bash
# Installs what is missing, builds, and runs the bridge against a local simulated cluster:
# kvn_simcluster (3 nodes from 127.0.0.1:2836) and kvn_httpd on 127.0.0.1:8080. Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/build.sh plain

root=$(pwd)
sim="$root/build/simcluster/kvn_simcluster"
httpd="$root/build/bridge/kvn_httpd"
listen=${KVN_LISTEN:-127.0.0.1:8080}
node_port=${KVN_NODE_PORT:-2836}

if [ ! -x "$httpd" ]; then
  echo "The bridge program (kvn_httpd) is not part of this build yet." >&2
  exit 1
fi

pids=()
cleanup() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup INT TERM EXIT

ready=$(mktemp)
"$sim" --nodes 3 --host 127.0.0.1 --port "$node_port" > "$ready" &
pids+=($!)
for _ in $(seq 1 100); do
  [ "$(grep -c 'listening on' "$ready" || true)" -ge 3 ] && break
  kill -0 "${pids[0]}" 2>/dev/null || { cat "$ready"; echo "the simulated cluster did not start" >&2; exit 1; }
  sleep 0.1
done
cat "$ready"; rm -f "$ready"

"$httpd" --address "$listen" --node "127.0.0.1:$node_port" --root "$root/bridge/www" &
pids+=($!)

echo
echo "kelvarin bridge: http://$listen/view/   (Ctrl-C stops the bridge and the simulated cluster)"
wait -n "${pids[@]}" || true
