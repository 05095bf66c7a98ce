# Sourced by the load scripts: the packages and binaries they run, a work folder removed on exit,
# the processes they start (pids) stopped on exit, free loopback ports, the processors a command
# is pinned to, and the processor time of a server.

# Installs the Debian packages that are missing: pairs of a command and its package.
install_missing() { # command package ...
  local need=()
  while [ $# -gt 0 ]; do command -v "$1" >/dev/null || need+=("$2"); shift 2; done
  [ ${#need[@]} -eq 0 ] && return 0
  local sudo_cmd=(); [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${need[@]}"
}

# The project's build, unless KVN_HTTPD names a binary to measure.
if [ -z "${KVN_HTTPD:-}" ]; then
  bash scripts/install-deps.sh
  bash scripts/build.sh plain >/dev/null
fi
httpd=${KVN_HTTPD:-$PWD/build/bridge/kvn_httpd}
sim=${KVN_SIMCLUSTER:-$PWD/build/simcluster/kvn_simcluster}

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The words that pin a command to the cpus given (none for none): taskset runs the command in its
# own process, so that a process started in the background keeps the pid it was started with.
pin() { [ -z "$1" ] || echo taskset -c "$1"; }

# Free loopback ports, chosen by the system.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

wait_port() {
  for _ in $(seq 1 200); do
    (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2; return 1
}

# How a child of this shell that was made to crash ended, in `outcome`: its exit status, or "hang"
# when it still ran 12 s later (it is then killed). Not in a command substitution: only this shell
# can wait for its children.
crash_outcome() { # pid
  for _ in $(seq 1 240); do kill -0 "$1" 2>/dev/null || break; sleep 0.05; done
  outcome=
  if kill -0 "$1" 2>/dev/null; then
    outcome=hang
    kill -KILL "$1"
  fi
  local status=0
  wait "$1" 2>/dev/null || status=$?
  [ -n "$outcome" ] || outcome=$status
}

# A bridge that serves the files of $work/www on the loopback port, with no cluster behind it
# (added to pids, and its pid in bridge_pid). Returns once it listens.
start_file_bridge() { # binary port threads
  "$1" --address "127.0.0.1:$2" --threads "$3" --root "$work/www" --node 127.0.0.1:1 --log-level error \
    >/dev/null 2>&1 &
  bridge_pid=$!
  pids+=($bridge_pid)
  wait_port "$2"
}

# User + system clock ticks of a process and its children (nginx's workers).
cpu_ticks() { # pid
  local total=0 p
  for p in "$1" $(ps -o pid= --ppid "$1" 2>/dev/null); do
    # Fields 14 and 15 after the command name, which may hold blanks: cut at the last ')'.
    total=$(( total + $(sed 's/.*) //' "/proc/$p/stat" | awk '{print $12 + $13}') ))
  done
  echo "$total"
}

# nginx in the foreground (added to pids) serving `root` on the loopback port, with the workers
# given, no keep-alive and no access log, pinned to the cpus given (none: anywhere); further
# arguments are lines of its http block. Returns once it listens.
start_nginx() { # workers port root cpus [http lines...]
  local workers=$1 port=$2 root=$3 cpus=$4
  shift 4
  cat > "$work/nginx.conf" <<CONF
worker_processes $workers;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 0;
  include /etc/nginx/mime.types;
  $*
  server { listen 127.0.0.1:$port; root $root; }
}
CONF
  if [ -n "$cpus" ]; then taskset -c "$cpus" nginx -c "$work/nginx.conf" -g 'daemon off;' &
  else nginx -c "$work/nginx.conf" -g 'daemon off;' & fi
  pids+=($!)
  wait_port "$port"
}
