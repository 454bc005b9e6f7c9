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

# run <command...>: runs one stage, records a failure (named again at the
# end) and returns the command's status, so that `if run …` sees it. Under
# `set -e` a stage that should not stop the others is `run … || true`.
status=0
failed=()
run() {
  echo "== $*"
  local t0=$SECONDS rc=0
  "$@" || rc=$?
  if [ "$rc" -eq 0 ]; then
    echo "== ok ($((SECONDS - t0)) s): $*"
  else
    status=1
    failed+=("$*")
    echo "== FAILED (exit $rc, $((SECONDS - t0)) s): $*"
  fi
  return "$rc"
}

run ctest --test-dir build --output-on-failure -j 2 || true
run /usr/bin/python3 server/test_delivery_server.py || true
if [ -f tests/browser/run.sh ]; then
  run tests/browser/run.sh || true
fi
# The Windows program: cross-built, its platform tests under Wine, the
# program end to end under Wine, then the release artifacts and the installer
# installed, started and uninstalled under Wine. Without a Windows build
# there is nothing to test or pack.
if run scripts/build_windows.sh; then
  run ctest --test-dir build-windows --output-on-failure || true
  run /usr/bin/python3 tests/windows/test_wine.py -v || true
  # The installer test takes the installer in dist/: after a failed pack
  # that would be an older one, or none (and the test would skip).
  if run env MARLIVO_LINUX_BUILD=build scripts/package.sh; then
    run /usr/bin/python3 tests/windows/test_installer.py -v || true
  else
    echo "== skipped: the installer test (the packages were not made)"
  fi
else
  echo "== skipped: the Windows tests and packages (the Windows build failed)"
fi
# The C++ suites again under AddressSanitizer/UndefinedBehaviorSanitizer and
# ThreadSanitizer, then every fuzz target for 30 s on its seed corpus.
run scripts/sanitize.sh || true
run scripts/fuzz.sh 30 || true

if [ "$status" -ne 0 ]; then
  # Named again at the end, where a log cut to its tail still shows them.
  for f in "${failed[@]}"; do echo "== failed: $f"; done
  echo "== some tests FAILED"
else
  echo "== all tests passed"
fi
exit "$status"
