#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
#   scripts/test.sh            plain build
#   scripts/test.sh sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build
#   scripts/test.sh thread     ThreadSanitizer build, every suite but crash handling (the build leaves out
#                              the query language's suites)
#   scripts/test.sh MODE --no-build   runs the tests of a tree that is already built (CI builds the next
#                                     tree meanwhile)
# Under the sanitizers each test program runs as a few shards, each printing only its failures.
# The tests run beside the demo's programs on their default ports (see below).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/demo.sh

usage="usage: bash scripts/test.sh [plain|sanitize|thread] [--no-build]"
# The arguments are checked before anything is installed or built.
case "${1:-}" in
  -h|--help) echo "$usage"; exit 0 ;;
  ''|plain|sanitize|thread) ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
case "${2:-}" in
  ''|--no-build) ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
if [ $# -gt 2 ]; then echo "$usage" >&2; exit 2; fi

mode=${1:-plain}
if [ -z "${2:-}" ]; then
  bash scripts/install-deps.sh
  bash scripts/build.sh "$mode"
fi

case "$mode" in
  plain)    dir=build ;;
  sanitize) dir=build-asan
            # A sanitized frame is several times an optimised one: freeing the deepest expression
            # tree the query parser admits takes more than the usual 8 MiB of stack there. Threads
            # take their default stack size from this limit too.
            ulimit -s 65536 2>/dev/null || true
            export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
            export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} ;;
  thread)   dir=build-tsan
            # Tests of failed allocations ask for impossible sizes and expect a null answer.
            export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:allocator_may_return_null=1:suppressions=$PWD/tests/tsan.supp}
            # Crash handling ends the process from a signal on purpose; it shares nothing between threads.
            # (The sanitizer ends a dump at its first allocation inside the signal handler.)
            export GTEST_FILTER='-alternate_stack*:capture_backtrace*:crash_dump*:fault_record*:fault_reporter*:guarded_buffer_death*:install_crash_handlers*:seh_*:symbol*:terminate_handler*:guards*:service_program.a_crash*' ;;
esac

# The tests run beside the demo of scripts/run.sh on its default ports, the simulated nodes on
# 127.0.0.1:2836 to 2838 and the bridge on 127.0.0.1:8080: a test that needs one of those ports free,
# or asks whatever listens there, fails here, not only beside a developer's running demo. A port that
# another program holds already (the demo itself, or this guard of a suite running beside this one)
# is taken all the same.
guard_pids=()
guard_outputs=()
stop_guard() {
  local pid
  for pid in "${guard_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${guard_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -f "${guard_outputs[@]}"
}
trap stop_guard EXIT
guard() { # what start-function ready-text ready-count [arguments...]
  local what=$1 start=$2 text=$3 count=$4 output status=0
  shift 4
  output=$(mktemp)
  guard_outputs+=("$output")
  "$start" quiet "$output" "$dir" "$@"
  guard_pids+=("$demo_pid")
  demo_wait_ready "$demo_pid" "$output" "$text" "$count" || status=$?
  if [ "$status" -eq 0 ]; then return 0; fi
  if grep -qi 'already in use' "$output"; then
    echo "test.sh: $what: taken already by another program; the tests run beside it"
    return 0
  fi
  echo "test.sh: $what could not be started beside the tests (status $status): $(tail -n 1 "$output")" >&2
  exit 1
}
guard "the simulated nodes on 127.0.0.1:2836 to 2838" demo_start_cluster "${demo_cluster_ready[@]}" 2836
guard "the bridge on 127.0.0.1:8080" demo_start_bridge "${demo_bridge_ready[@]}" 127.0.0.1:8080 2836 "$PWD"

ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" --timeout 300
