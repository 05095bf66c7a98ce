# shellcheck shell=bash disable=SC2034  # its variables are for the scripts that source it
# Sourced by scripts/run.sh and scripts/test.sh: the demo's two programs, a simulated three-node
# cluster and the bridge in front of it, started in the background from one build tree.

# Starts one program of the demo in the background with its standard output copied to the file
# (`shown`: and to this script's standard output; otherwise its standard error goes to the file
# too); its process id is then in demo_pid.
demo_start() { # shown|quiet output program [arguments...]
  local how=$1 output=$2
  shift 2
  if [ "$how" = shown ]; then
    "$@" > >(tee "$output") &
  else
    "$@" > "$output" 2>&1 &
  fi
  demo_pid=$!
}

# The simulated cluster: 3 nodes on 127.0.0.1 from the given port.
demo_start_cluster() { # shown|quiet output tree node-port
  demo_start "$1" "$2" "$3/simcluster/kvn_simcluster" --nodes 3 --host 127.0.0.1 --port "$4"
}

# The bridge on the given address, asking the first node, serving the console of the source tree.
demo_start_bridge() { # shown|quiet output tree address node-port source-tree
  demo_start "$1" "$2" "$3/bridge/kvn_httpd" --address "$4" --node "127.0.0.1:$5" --root "$6/bridge/www" \
    --log-flush-interval 1
}

# What the program prints once it serves: the cluster a line per node, the bridge one line.
demo_cluster_ready=('listening on' 3)
demo_bridge_ready=('kvn http bridge listening on' 1)

# Waits until the program's output holds `count` lines with `text`: 0 then; the program's exit
# status when it ends first (1 for a 0); 124 when it does neither within 30 s.
demo_wait_ready() { # pid output text count
  local pid=$1 output=$2 text=$3 count=$4 status
  for _ in $(seq 1 300); do
    [ "$(grep -c "$text" "$output" || true)" -ge "$count" ] && return 0
    if ! kill -0 "$pid" 2>/dev/null; then
      status=0
      wait "$pid" || status=$?
      [ "$status" -ne 0 ] || status=1
      return "$status"
    fi
    sleep 0.1
  done
  return 124
}
