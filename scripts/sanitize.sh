#!/usr/bin/env bash
# Builds the program and its tests with sanitizers and runs the C++ suites
# there:
#   build-asan/  AddressSanitizer + UndefinedBehaviorSanitizer (leaks included)
#   build-tsan/  ThreadSanitizer
# Every process writes its reports to build-*/sanitizer-reports/ (the test
# programs and the real program they start as a child alike), so a report in
# a child that the test itself did not notice still fails the run. Passes only
# with zero reports and every test green.
#
# Usage: scripts/sanitize.sh [asan|tsan]...   (default: both)
#   MARLIVO_SANITIZE_JOBS  parallel test jobs (default 2)
#   MARLIVO_JOBS           parallel build jobs (default: every CPU)
#
# Left out of both runs, and why:
#   - label "fault": the fault suite uploads hundreds of MiB per run with
#     random kill and cut points; under a sanitizer it would take most of
#     CI's time and its random points prove nothing more there. Its code
#     paths (transfer, journal, retry, resume) are all run by the pipeline
#     and connection suites, which do run here.
#   - the browser tests and the delivery server's own tests are not C++.
# Under ThreadSanitizer one end-to-end test is left out too; see TSAN_EXCLUDE
# below for which and why.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${MARLIVO_SANITIZE_JOBS:-2}
# Compiling is not timing-sensitive: it takes every CPU there is. The tests
# keep the parallelism they were written for.
build_jobs=${MARLIVO_JOBS:-$(nproc)}
which=("$@")
[ ${#which[@]} -eq 0 ] && which=(asan tsan)

supp="$PWD/tests/sanitizers"
status=0

# Labels never run under a sanitizer (see above).
EXCLUDE_LABELS='^fault$'
# Left out under ThreadSanitizer only, to keep CI within its time: the
# restart test runs the real program under ThreadSanitizer through a 32 MiB
# upload at slowed writes and a restart (minutes there); the same upload,
# journal and resume code runs under ThreadSanitizer in-process in
# DeliveryTest.* and Rows/ResumeTable.*.
TSAN_EXCLUDE='^Restart\.'

run_one() {
  local kind=$1 dir flags
  case "$kind" in
    asan) dir=build-asan; flags="address,undefined" ;;
    tsan) dir=build-tsan; flags="thread" ;;
    *) echo "sanitize: unknown kind $kind (asan or tsan)"; return 2 ;;
  esac
  local start=$SECONDS
  echo "== sanitize $kind: configure and build into $dir/"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMARLIVO_SANITIZE="$flags" >/dev/null
  local reports="$PWD/$dir/sanitizer-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  # Test discovery runs the test programs during the build: same options.
  export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:abort_on_error=0:log_path=$reports/asan:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan:suppressions=$supp/ubsan.supp"
  export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan:suppressions=$supp/tsan.supp:print_suppressions=0"
  if ! cmake --build "$dir" -j "$build_jobs"; then
    echo "== sanitize $kind: build FAILED"
    return 1
  fi
  rm -f "$reports"/*  # whatever discovery produced is checked by the test runs again

  local exclude=()
  if [ "$kind" = tsan ] && [ -n "$TSAN_EXCLUDE" ]; then exclude=(-E "$TSAN_EXCLUDE"); fi
  local rc=0
  # ThreadSanitizer needs the address space laid out without the largest
  # randomisation some kernels use; setarch -R turns it off for the run.
  local pre=()
  if [ "$kind" = tsan ] && command -v setarch >/dev/null; then pre=(setarch "$(uname -m)" -R); fi
  "${pre[@]}" ctest --test-dir "$dir" --output-on-failure -j "$jobs" -LE "$EXCLUDE_LABELS" "${exclude[@]}" || rc=1

  local found
  found=$(find "$reports" -type f -size +0 | sort)
  if [ -n "$found" ]; then
    echo "== sanitize $kind: reports found:"
    for f in $found; do
      echo "---- $f"
      head -n 60 "$f"
    done
    rc=1
  fi
  echo "== sanitize $kind: $([ $rc -eq 0 ] && echo passed || echo FAILED), $((SECONDS - start)) s"
  return $rc
}

for k in "${which[@]}"; do
  run_one "$k" || status=1
done
exit "$status"
