#!/usr/bin/env bash
# Sets everything up, builds, and runs every test: the C++ suites (CTest, the
# default fault suite included), the local delivery server's own tests, the
# browser tests in headless Chromium, the Windows program (built with MinGW,
# tested under Wine) and the release packages, the sanitizer runs and a short
# fuzzing run.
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
# The Windows program: cross-built, its platform tests under Wine, the
# program end to end under Wine, then the release artifacts.
if run scripts/build_windows.sh; then
  run ctest --test-dir build-windows --output-on-failure
  run /usr/bin/python3 tests/windows/test_wine.py -v
  run env MARLIVO_LINUX_BUILD=build scripts/package.sh
fi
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
