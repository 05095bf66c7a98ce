#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
#   scripts/test.sh            plain build
#   scripts/test.sh sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-plain}
bash scripts/install-deps.sh
bash scripts/build.sh "$mode"

case "$mode" in
  plain)    dir=build ;;
  sanitize) dir=build-asan
            export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
            export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} ;;
esac

ctest --test-dir "$dir" --output-on-failure -j"$(nproc)" --timeout 300
