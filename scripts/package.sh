#!/usr/bin/env bash
# Makes the release artifacts in dist/:
#   dist/MarlivoUploader-1.0.0-windows-x64.zip   the Windows program, an example
#                                                configuration, the user guide
#   dist/MarlivoUploader-1.0.0-windows-x64-setup.exe
#                                                the same files in an installer
#                                                (NSIS, per user, no
#                                                administrator rights)
#   dist/marlivo-uploader_1.0.0_amd64.deb        the Linux program with a
#                                                desktop entry (CPack)
# It builds what is missing: the Windows program (scripts/build_windows.sh)
# and a Release build of the Linux program in build-release/. With
# MARLIVO_LINUX_BUILD=<dir> it packages that configured build instead (the
# test command reuses build/), and checks what it made either way.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
version=$(sed -n 's/^project(marlivo_uploader VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
mkdir -p dist

# ---- Windows zip
[ -f build-windows/marlivo-uploader.exe ] || MARLIVO_WINDOWS_TESTS=OFF scripts/build_windows.sh
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
folder="$stage/MarlivoUploader-$version"
mkdir -p "$folder"
cp build-windows/marlivo-uploader.exe "$folder/"
x86_64-w64-mingw32-strip "$folder/marlivo-uploader.exe"
cp packaging/marlivo-uploader.example.json "$folder/"
# Windows users open .txt files in Notepad: CRLF line ends.
sed 's/$/\r/' packaging/LEGGIMI.txt >"$folder/LEGGIMI - README.txt"
zip_file="dist/MarlivoUploader-$version-windows-x64.zip"
rm -f "$zip_file"
(cd "$stage" && zip -q -r -X "$root/$zip_file" "MarlivoUploader-$version")

# ---- Windows installer: the zip's files. The publisher and the copyright are
# those of the program's version resource.
command -v makensis >/dev/null || { echo "package: makensis missing (scripts/build_windows.sh installs nsis)" >&2; exit 1; }
rc_value() { sed -n "s/^ *VALUE \"$1\", \"\(.*\)\"\$/\1/p" cmake/marlivo-uploader.rc.in; }
publisher=$(rc_value CompanyName)
copyright=$(rc_value LegalCopyright)
[ -n "$publisher" ] && [ -n "$copyright" ] || { echo "package: no CompanyName or LegalCopyright in cmake/marlivo-uploader.rc.in" >&2; exit 1; }
setup_file="dist/MarlivoUploader-$version-windows-x64-setup.exe"
rm -f "$setup_file"
makensis -V2 -WX -DVERSION="$version" -DPUBLISHER="$publisher" -DCOPYRIGHT="$copyright" -DSTAGE="$folder" \
  -DICON="$root/assets/marlivo-uploader.ico" -DOUTFILE="$root/$setup_file" packaging/marlivo-uploader.nsi >/dev/null

# ---- Debian package
linux_build=${MARLIVO_LINUX_BUILD:-build-release}
if [ ! -f "$linux_build/CMakeCache.txt" ]; then
  cmake -S . -B "$linux_build" -DCMAKE_BUILD_TYPE=Release -DMARLIVO_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$linux_build" -j "$(nproc)" --target marlivo-uploader >/dev/null
(cd "$linux_build" && cpack -G DEB >/dev/null)
deb_file=$(ls -t dist/marlivo-uploader_"$version"_*.deb | head -1)

# ---- what is in them
zip_list=$(unzip -l "$zip_file")
for f in marlivo-uploader.exe marlivo-uploader.example.json "LEGGIMI - README.txt"; do
  grep -qF "MarlivoUploader-$version/$f" <<<"$zip_list" || { echo "package: $f missing from $zip_file" >&2; exit 1; }
done
# The executables' version resources name the publisher and the copyright.
for exe in "$folder/marlivo-uploader.exe" "$setup_file"; do
  resources=$(x86_64-w64-mingw32-windres -i "$exe" -O rc 2>/dev/null)
  for key in CompanyName LegalCopyright ProductVersion; do
    grep -q "VALUE \"$key\"" <<<"$resources" || { echo "package: no $key in the version resource of $exe" >&2; exit 1; }
  done
done
deb_list=$(dpkg-deb -c "$deb_file")
for f in ./usr/bin/marlivo-uploader ./usr/share/applications/marlivo-uploader.desktop \
         ./usr/share/icons/hicolor/256x256/apps/marlivo-uploader.png; do
  grep -q " $f\$" <<<"$deb_list" || { echo "package: $f missing from $deb_file" >&2; exit 1; }
done
echo "package: $zip_file ($(stat -c %s "$zip_file") bytes)"
echo "package: $setup_file ($(stat -c %s "$setup_file") bytes)"
echo "package: $deb_file ($(stat -c %s "$deb_file") bytes; depends: $(dpkg-deb -f "$deb_file" Depends))"
