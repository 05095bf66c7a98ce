#!/usr/bin/env bash
# Configures and builds one build tree.
#   scripts/build.sh            -> build/       (release with debug info, tests and benchmarks)
#   scripts/build.sh sanitize   -> build-asan/  (AddressSanitizer + UndefinedBehaviorSanitizer)
#   scripts/build.sh thread     -> build-tsan/  (ThreadSanitizer)
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-plain}
case "$mode" in
  plain)    dir=build;      flags=() ;;
  sanitize) dir=build-asan; flags=(-DKVN_SANITIZE=ON -DKVN_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug) ;;
  thread)   dir=build-tsan; flags=(-DKVN_TSAN=ON -DKVN_BUILD_BENCH=OFF) ;;
  *) echo "usage: $0 [plain|sanitize|thread]" >&2; exit 2 ;;
esac

jobs=$(nproc)
cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" -j"$jobs"
