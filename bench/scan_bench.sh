#!/usr/bin/env bash
# Times the scan of a folder of many small files, as adding a delivery does
# it: the program is started with the folder on its command line, and the
# paths given there are scanned before the page address is printed. The time
# to the address, less the time to the address without any path, is the
# scan. A figure, not a test.
#
#   bench/scan_bench.sh               # 100,000 files, 3 runs
#   FILES=20000 RUNS=5 bench/scan_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."

bin=${BIN:-build/marlivo-uploader}
files=${FILES:-100000}
runs=${RUNS:-3}
per_folder=1000
[ -x "$bin" ] || { echo "scan_bench: $bin not built (cmake -S . -B build && make -C build -j2)" >&2; exit 1; }

work=$(mktemp -d /tmp/marlivo-scan-bench.XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid"; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "scan_bench: creating $files files of 16 bytes in $work/source"
python3 - "$work/source" "$files" "$per_folder" <<'PY'
import os, sys
root, n, per = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(n):
    d = os.path.join(root, "reel%03d" % (i // per))
    if i % per == 0:
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "frame%07d.dpx" % i), "wb") as f:
        f.write(b"0123456789abcdef")
PY

# Milliseconds from the start of the program to its page address.
time_to_address() {
  local home="$work/home.$RANDOM$RANDOM"
  mkdir -p "$home"
  local out="$home/stdout"
  local t0 t1
  t0=$(date +%s%N)
  HOME="$home" XDG_CONFIG_HOME= MARLIVO_UPLOADER_CONFIG= "$bin" -no-browser "$@" >"$out" 2>/dev/null &
  pid=$!
  until grep -q '^http://' "$out" 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || { echo "scan_bench: the program ended early" >&2; exit 1; }
    sleep 0.005
  done
  t1=$(date +%s%N)
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
  echo $(((t1 - t0) / 1000000))
}

base=$(time_to_address)
echo "scan_bench: start-up without a path: ${base} ms"
for r in $(seq 1 "$runs"); do
  total=$(time_to_address "$work/source")
  echo "scan_bench: run $r: ${total} ms to the address with $files files, scan ~$((total - base)) ms"
done
