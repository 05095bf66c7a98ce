#!/usr/bin/env bash
# Runs each libFuzzer target of the sanitizer build (build-asan/, scripts/build.sh sanitize, which
# builds them beside the sanitized tests) for the given number of seconds, starting from its corpus
# in fuzz/corpus/<target>/.
#   scripts/fuzz.sh [seconds] [--update-corpus]
# Seconds default to 60 per target. New inputs are kept in build-asan/fuzz-corpus/<target>/; with
# --update-corpus the repository corpus is replaced by the minimised union of both. A failing input
# is saved in build-asan/fuzz-artifacts/<target>/ and the script ends with a non-zero status.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
update=no
if [ "${2:-}" = "--update-corpus" ]; then update=yes; fi
case "$seconds" in
  ''|*[!0-9]*) echo "usage: $0 [seconds] [--update-corpus]" >&2; exit 2 ;;
esac

bash scripts/install-deps.sh
bash scripts/build.sh sanitize
out=build-asan

# As for the sanitized tests: the deepest expression tree the parser admits needs more stack here.
ulimit -s 65536 2>/dev/null || true
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Temporary files of the targets (the handler's document root) stay inside the build tree.
export TMPDIR="$PWD/$out/fuzz-tmp"
mkdir -p "$TMPDIR"

failed=()
targets=0
for bin in "$out"/fuzz/*_fuzz; do
  target=$(basename "$bin")
  targets=$((targets + 1))
  # The parser target needs inputs past the head cap; the others stay small and fast.
  max_len=8192
  if [ "$target" = "request_parser_fuzz" ]; then max_len=70000; fi
  # The HTTP dictionary helps the HTTP targets only, the query one the query statements; the wire
  # decoders read binary.
  dict=()
  case "$target" in
    request_parser_fuzz|request_handler_fuzz|uri_fuzz) dict=(-dict=fuzz/http.dict) ;;
    query_fuzz) dict=(-dict=fuzz/query.dict) ;;
  esac
  mkdir -p "$out/fuzz-corpus/$target" "$out/fuzz-artifacts/$target" "fuzz/corpus/$target"
  echo "== $target: ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len" \
       "${dict[@]}" -print_final_stats=1 -artifact_prefix="$out/fuzz-artifacts/$target/" \
       "$out/fuzz-corpus/$target" "fuzz/corpus/$target"; then
    failed+=("$target")
    continue
  fi
  if [ "$update" = "yes" ]; then
    merged="$out/fuzz-merged/$target"
    rm -rf "$merged" && mkdir -p "$merged"
    "$bin" -set_cover_merge=1 -max_len="$max_len" "$merged" "fuzz/corpus/$target" "$out/fuzz-corpus/$target"
    rm -rf "fuzz/corpus/$target" && mv "$merged" "fuzz/corpus/$target"
    echo "== $target: corpus now $(ls "fuzz/corpus/$target" | wc -l) files"
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzzing found failures in: ${failed[*]} (inputs in $out/fuzz-artifacts/)" >&2
  echo "fuzz: $((targets - ${#failed[@]})) passed, ${#failed[@]} failed"
  exit 1
fi
echo "fuzz: $((targets - ${#failed[@]})) passed, ${#failed[@]} failed"
