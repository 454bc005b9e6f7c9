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
failed=()
run() {
  echo "== $*"
  local t0=$SECONDS
  if "$@"; then
    echo "== ok ($((SECONDS - t0)) s): $*"
  else
    status=1
    failed+=("$*")
    echo "== FAILED ($((SECONDS - t0)) s): $*"
  fi
}

run ctest --test-dir build --output-on-failure -j 2
run /usr/bin/python3 server/test_delivery_server.py
if [ -f tests/browser/run.sh ]; then
  run tests/browser/run.sh
fi
# The Windows program: cross-built, its platform tests under Wine, the
# program end to end under Wine, then the release artifacts and the installer
# installed, started and uninstalled under Wine.
if run scripts/build_windows.sh; then
  run ctest --test-dir build-windows --output-on-failure
  run /usr/bin/python3 tests/windows/test_wine.py -v
  run env MARLIVO_LINUX_BUILD=build scripts/package.sh
  run /usr/bin/python3 tests/windows/test_installer.py -v
fi
# The C++ suites again under AddressSanitizer/UndefinedBehaviorSanitizer and
# ThreadSanitizer, then every fuzz target for 30 s on its seed corpus.
run scripts/sanitize.sh
run scripts/fuzz.sh 30

if [ "$status" -ne 0 ]; then
  # Named again at the end, where a log cut to its tail still shows them.
  for f in "${failed[@]}"; do echo "== failed: $f"; done
  echo "== some tests FAILED"
else
  echo "== all tests passed"
fi
exit "$status"
