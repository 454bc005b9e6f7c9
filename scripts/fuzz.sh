#!/usr/bin/env bash
# Builds the fuzz targets (tests/fuzz/) with clang++-16, libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer into build-fuzz/, then runs
# each target for a while, starting from its committed seed corpus
# (tests/fuzz/corpus/<target>/). New inputs go to build-fuzz/corpus/<target>/,
# crashes to build-fuzz/crashes/<target>/; the committed corpus is only read.
#
# Usage: scripts/fuzz.sh [seconds per target, default 30] [target...]
#   targets: fuzz_json_records fuzz_paths fuzz_sftp_replies (default: all)
#   MARLIVO_FUZZ_JOBS   build jobs (default: every CPU)
# Exits non-zero when a target crashed, leaked, hit undefined behaviour or
# ran out of time or memory on one input.
set -euo pipefail
cd "$(dirname "$0")/.."

secs=${1:-30}
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(fuzz_json_records fuzz_paths fuzz_sftp_replies)

cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMARLIVO_FUZZ=ON -DMARLIVO_SANITIZE=fuzzer-no-link,address,undefined \
  -DCMAKE_CXX_FLAGS="-fno-sanitize-recover=undefined" >/dev/null
cmake --build build-fuzz -j "${MARLIVO_FUZZ_JOBS:-$(nproc)}" --target "${targets[@]}"

export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
status=0
for t in "${targets[@]}"; do
  work=build-fuzz/corpus/$t
  crashes=build-fuzz/crashes/$t
  mkdir -p "$work" "$crashes"
  echo "== fuzz $t for ${secs}s"
  if ! build-fuzz/fuzz/"$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="$crashes/" "$work" "tests/fuzz/corpus/$t" \
      >"build-fuzz/$t.log" 2>&1; then
    echo "== fuzz $t FAILED; its log:"
    tail -n 80 "build-fuzz/$t.log"
    status=1
    continue
  fi
  grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|stat::peak_rss_mb)' "build-fuzz/$t.log" || true
done
exit "$status"
