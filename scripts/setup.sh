#!/usr/bin/env bash
# Installs everything the build, the demo and the tests need, from Debian's
# packages (and playwright-core from npm for the browser tests). Safe to run
# again: it installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake pkg-config
  libssh-dev libssl-dev libcpp-httplib-dev nlohmann-json3-dev libfmt-dev
  libexpected-dev libgtest-dev libgmock-dev libsystemd-dev dbus-daemon
  python3 python3-asyncssh
  chromium nodejs npm
  g++-mingw-w64-x86-64 nsis
  clang-16 libclang-rt-16-dev
  openssh-server openssh-client rclone lftp dropbear-bin
  vde2  # the lossy-path benchmark tool (netpath.sh: vde_switch, wirefilter)
  procps
)

missing=()
for p in "${packages[@]}"; do
  # nodejs and npm may come from elsewhere on a developer machine: a working
  # command is as good as the package.
  case "$p" in
    nodejs) command -v node >/dev/null 2>&1 && continue ;;
    npm) command -v npm >/dev/null 2>&1 && continue ;;
  esac
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# playwright-core drives Debian's chromium; it never downloads a browser.
# axe-core checks the page's accessibility in the browser tests.
if [ -f tests/browser/package-lock.json ]; then
  if [ ! -d tests/browser/node_modules/playwright-core ] || [ ! -d tests/browser/node_modules/axe-core ]; then
    (cd tests/browser && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
