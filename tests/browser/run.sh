#!/usr/bin/env bash
# Runs the browser tests in headless Chromium: the page checks against the
# fake API (page_unit.mjs), then the end-to-end tests against the real
# program and the local delivery server (e2e.mjs). Exits 0 only when both
# pass. Expects scripts/setup.sh (playwright-core in node_modules, chromium,
# python3-asyncssh) and scripts/build.sh (build/marlivo-uploader) to have run.
set -uo pipefail
cd "$(dirname "$0")"

missing=()
[ -d node_modules/playwright-core ] || missing+=("tests/browser/node_modules/playwright-core (run scripts/setup.sh)")
[ -d node_modules/axe-core ] || missing+=("tests/browser/node_modules/axe-core (run scripts/setup.sh)")
[ -x "${CHROMIUM:-/usr/bin/chromium}" ] || missing+=("${CHROMIUM:-/usr/bin/chromium} (run scripts/setup.sh)")
[ -x "${MARLIVO_PROGRAM:-../../build/marlivo-uploader}" ] || missing+=("build/marlivo-uploader (run scripts/build.sh)")
if ((${#missing[@]})); then
  printf 'browser tests: missing %s\n' "${missing[@]}" >&2
  exit 1
fi

# Playwright only drives the system's Chromium; it must never fetch one.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1

status=0
for suite in page_unit.mjs e2e.mjs; do
  echo "== browser: $suite"
  start=$SECONDS
  if node --test --test-reporter=spec "$suite"; then
    echo "== browser: $suite passed ($((SECONDS - start)) s)"
  else
    echo "== browser: $suite FAILED ($((SECONDS - start)) s)"
    status=1
  fi
done
exit "$status"
