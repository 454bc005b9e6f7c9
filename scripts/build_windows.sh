#!/usr/bin/env bash
# Cross-builds the Windows program, build-windows/marlivo-uploader.exe: one
# self-contained x86-64 GUI-subsystem executable that imports only system
# DLLs. What Debian lacks for MinGW (libssh, and cpp-httplib as the single
# header) is built from Debian's own source packages, fetched with apt into
# build-windows/deps; nothing is vendored into the repository and nothing is
# downloaded from anywhere else.
#
#   scripts/build_windows.sh           build (and set up what is missing)
#   MARLIVO_WINDOWS_TESTS=0 ...         without the Windows unit tests
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build-windows
deps=$out/deps
prefix=$deps/prefix
jobs=${MARLIVO_JOBS:-$(nproc)}

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
apt_env=(env DEBIAN_FRONTEND=noninteractive)

# ---- packages: the cross compilers, libgcrypt for MinGW, Wine, the tools
# that fetch source packages, GoogleTest's sources, and what scripts/package.sh
# packs the program with (zip, and NSIS for the installer).
packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libgcrypt-mingw-w64-dev
          wine64 dpkg-dev cmake zip nsis googletest)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
updated=0
if ((${#missing[@]})); then
  echo "build_windows: installing ${missing[*]}"
  "${sudo_cmd[@]}" "${apt_env[@]}" apt-get update -q
  updated=1
  "${sudo_cmd[@]}" "${apt_env[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# ---- source packages: a deb-src entry beside the system's deb entries.
have_src() {
  grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null
}
if ! have_src; then
  src_list=/etc/apt/sources.list.d/marlivo-deb-src.sources
  echo "build_windows: adding $src_list"
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    # The same archives as the deb entries, for sources.
    sed -e 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      "${sudo_cmd[@]}" tee "$src_list" >/dev/null
  else
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
      "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/marlivo-deb-src.list >/dev/null
  fi
  updated=0
fi
mkdir -p "$deps"
fetch_source() {  # package, then the folder name pattern it unpacks to
  local pkg=$1 pattern=$2
  if ! compgen -G "$deps/$pattern" >/dev/null; then
    if [ "$updated" -eq 0 ]; then
      "${sudo_cmd[@]}" "${apt_env[@]}" apt-get update -q
      updated=1
    fi
    echo "build_windows: fetching the source package $pkg"
    # The newest version first; an archive that cannot serve a source (a
    # mirror without the security archive's sources, say) falls back to the
    # next version that apt knows. apt as root warns that its sandbox user
    # cannot reach the folder: harmless.
    local v
    for v in "" $(apt-cache showsrc "$pkg" | sed -n 's/^Version: //p' | sort -rV); do
      (cd "$deps" && apt-get source -q "$pkg${v:+=$v}" >"$deps/apt-source-$pkg.log" 2>&1) && break
    done
    compgen -G "$deps/$pattern" >/dev/null || { echo "build_windows: apt-get source $pkg failed" >&2; exit 1; }
  fi
}
fetch_source libssh 'libssh-0.*/'
fetch_source cpp-httplib 'cpp-httplib-0.*/'
libssh_src=$(compgen -G "$deps/libssh-0.*/" | head -1)
httplib_src=$(compgen -G "$deps/cpp-httplib-0.*/" | head -1)

# ---- libssh, static, on libgcrypt (the crypto library Debian ships for MinGW).
# The server module stays in: the keep-alive request (ssh_send_keepalive)
# lives there, as in Debian's own libssh. libssh takes its client
# identification from a macro that a build may set: the program's own.
version=$(sed -n 's/^project(marlivo_uploader VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
libssh_options=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake"
  "-DCMAKE_C_FLAGS=-DCLIENT_BANNER_SSH2=\\\"SSH-2.0-MarlivoUploader_$version\\\""
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix"
  -DBUILD_SHARED_LIBS=OFF -DWITH_GCRYPT=ON -DWITH_ZLIB=OFF -DWITH_GSSAPI=OFF
  -DWITH_SERVER=ON -DWITH_EXAMPLES=OFF -DWITH_NACL=OFF -DWITH_PCAP=OFF
  -DWITH_SYMBOL_VERSIONING=OFF -DUNIT_TESTING=OFF -DCLIENT_TESTING=OFF)
stamp="$(basename "$libssh_src") ${libssh_options[*]}"
if [ ! -f "$prefix/lib/libssh.a" ] || [ "$(cat "$deps/libssh.stamp" 2>/dev/null)" != "$stamp" ]; then
  echo "build_windows: building libssh from $(basename "$libssh_src")"
  cmake -S "$libssh_src" -B "$deps/libssh-build" -G "Unix Makefiles" "${libssh_options[@]}" >"$deps/libssh-configure.log"
  cmake --build "$deps/libssh-build" -j "$jobs" >"$deps/libssh-build.log"
  cmake --install "$deps/libssh-build" >/dev/null
  echo "$stamp" >"$deps/libssh.stamp"
fi
mkdir -p "$prefix/include"
cp "$httplib_src/httplib.h" "$prefix/include/httplib.h"

# ---- the program.
cmake -S . -B "$out" -G "Unix Makefiles" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DMARLIVO_WINDOWS_PREFIX="$prefix" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$root/tests/windows/wine-run" \
  -DMARLIVO_BUILD_TESTS="${MARLIVO_WINDOWS_TESTS:-ON}" >/dev/null
cmake --build "$out" -j "$jobs"
echo "build_windows: $out/marlivo-uploader.exe"
