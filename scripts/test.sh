#!/usr/bin/env bash
# Sets everything up, builds, and runs every test: the C++ suites (CTest, the
# default fault suite included), the local delivery server's own tests, the
# browser tests in headless Chromium, a compile check of the Windows platform
# files with MinGW, the sanitizer runs and a short fuzzing run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh

status=0
run() {
  echo "== $*"
  "$@" || status=1
}

run ctest --test-dir build --output-on-failure -j 2
run /usr/bin/python3 server/test_delivery_server.py
if [ -f tests/browser/run.sh ]; then
  run tests/browser/run.sh
fi
run scripts/check_windows.sh
# The C++ suites again under AddressSanitizer/UndefinedBehaviorSanitizer and
# ThreadSanitizer, then every fuzz target for 30 s on its seed corpus.
run scripts/sanitize.sh
run scripts/fuzz.sh 30

if [ "$status" -ne 0 ]; then
  echo "== some tests FAILED"
else
  echo "== all tests passed"
fi
exit "$status"
