#!/usr/bin/env bash
# Configures and builds one build tree.
#   scripts/build.sh            -> build/       (Release with g++: libraries, programs, tests, benchmarks)
#   scripts/build.sh sanitize   -> build-asan/  (AddressSanitizer + UndefinedBehaviorSanitizer)
#   scripts/build.sh thread     -> build-tsan/  (ThreadSanitizer)
#   scripts/build.sh release-clang -> build-release-clang/ (Release with clang; no tests)
# KVN_JOBS bounds the parallel jobs (default: one per processor).
# Warnings are errors in every one of them. The sanitizer builds link with lld: their programs are
# large, and the default linker spends more time on them than the compiler does. They keep only line
# tables (-g1), which is all a sanitizer's report needs and compiles faster than full debug
# information; the thread sanitizer's build is optimised at -O1, which halves its
# compile time against -O2.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-plain}
case "$mode" in
  plain)    dir=build;      flags=(-DCMAKE_BUILD_TYPE=Release) ;;
  sanitize) dir=build-asan; flags=(-DKVN_SANITIZE=ON -DKVN_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
                                   "-DCMAKE_C_FLAGS_DEBUG=-g1" "-DCMAKE_CXX_FLAGS_DEBUG=-g1"
                                   -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld) ;;
  thread)   dir=build-tsan; flags=(-DKVN_TSAN=ON -DKVN_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
                                 "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
                                 "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
                                 -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld) ;;
  release-clang)
            dir=build-release-clang
            flags=(-DCMAKE_BUILD_TYPE=Release -DKVN_BUILD_TESTS=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  *) echo "usage: $0 [plain|sanitize|thread|release-clang]" >&2; exit 2 ;;
esac
flags+=(-DKVN_WERROR=ON)

jobs=${KVN_JOBS:-$(nproc)}
cmake -S . -B "$dir" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$dir" -j"$jobs"
