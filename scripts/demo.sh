#!/usr/bin/env bash
# Sets everything up, builds, and starts the program; it prints the page
# address to open in a browser.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
exec build/marlivo-uploader -no-browser "$@"
