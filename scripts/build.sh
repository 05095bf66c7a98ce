#!/usr/bin/env bash
# Configures and builds one build tree.
#   scripts/build.sh            -> build/       (Release with g++: libraries, programs, tests, benchmarks)
#   scripts/build.sh sanitize   -> build-asan/  (clang with AddressSanitizer + UndefinedBehaviorSanitizer: the
#                                                tests and the fuzz targets, with libFuzzer's coverage in
#                                                the libraries and the fuzz targets only)
#   scripts/build.sh thread     -> build-tsan/  (g++ with ThreadSanitizer: the tests of shared state)
# KVN_JOBS bounds the parallel jobs (default: one per processor).
# Warnings are errors in every one of them, so that both compilers check every source: g++ in the
# plain and thread builds, clang in the sanitizer build. The sanitizer builds link with lld: their
# programs are large, and the default linker spends more time on them than the compiler does. They
# keep only line tables (-g1), which is all a sanitizer's report needs, and optimise at -O1, which
# compiles faster than -O2 and runs the fuzz targets and the tests faster than -O0.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-plain}
sanitized_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVN_BUILD_BENCH=OFF -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld)
case "$mode" in
  plain)    dir=build;      flags=(-DCMAKE_BUILD_TYPE=Release) ;;
  # Assertions stay on here, for the tests and the fuzz targets alike.
  sanitize) dir=build-asan; flags=(-DKVN_SANITIZE=ON -DKVN_FUZZ=ON "${sanitized_flags[@]}"
                                   "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1"
                                   -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  thread)   dir=build-tsan; flags=(-DKVN_TSAN=ON "${sanitized_flags[@]}"
                                   "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
                                   "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG") ;;
  *) echo "usage: $0 [plain|sanitize|thread]" >&2; exit 2 ;;
esac
flags+=(-DKVN_WERROR=ON)

jobs=${KVN_JOBS:-$(nproc)}
cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" -j"$jobs"
