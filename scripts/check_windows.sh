#!/usr/bin/env bash
# The Windows platform files must at least compile with Debian's MinGW
# cross-compiler.
set -euo pipefail
cd "$(dirname "$0")/.."
gen=$(mktemp -d)
trap 'rm -rf "$gen"' EXIT
cat > "$gen/build_config.hpp" <<'H'
#pragma once
#define MARLIVO_VERSION "1.0.0"
#define MARLIVO_TARGET_OS "windows"
#define MARLIVO_TARGET_ARCH "amd64"
#define MARLIVO_DEFAULT_HOST ""
#define MARLIVO_DEFAULT_PORT "2022"
#define MARLIVO_DEFAULT_HOST_KEY ""
#define MARLIVO_DEFAULT_PORTAL_URL ""
H
# fmt is header-only here; the cross-compiler gets the headers but not the
# host's other include folders.
mkdir -p "$gen/inc"
ln -s /usr/include/fmt "$gen/inc/fmt"
ln -s /usr/include/tl "$gen/inc/tl"
for f in src/platform/*windows*.cpp src/platform/platform_common.cpp; do
  echo "mingw: $f"
  x86_64-w64-mingw32-g++ -std=c++2b -Wall -Wextra -DFMT_HEADER_ONLY -fsyntax-only \
    -Isrc -I"$gen" -I"$gen/inc" "$f"
done
