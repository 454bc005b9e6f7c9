#!/usr/bin/env bash
# Sets everything up, builds, and runs a demo delivery: the bundled local
# delivery server on a free loopback port with a demo account, a small
# generated DCP queued in the program, and the page address to open. Sign in
# with the printed user and password and press start. Ctrl-C ends the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh

work=$(mktemp -d /tmp/marlivo-demo.XXXXXX)
server_pid=""
program_pid=""
finish() {
  [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT INT TERM

/usr/bin/python3 server/make_demo_dcp.py "$work/DemoFilm_FTR-1_F_IT-XX_51_2K_20260101_SMPTE_OV" --reels 3 --reel-mb 8 >/dev/null
cat > "$work/accounts.json" <<'J'
{"demo": {"password": "demo", "title": "Demo Film", "event": "Consegna di prova", "expires": "2027-12-31"}}
J

# The server reads commands on its standard input; keep it open.
mkfifo "$work/server.in"
/usr/bin/python3 server/delivery_server.py --root "$work/root" --accounts "$work/accounts.json" \
  --verify-delay 2 <"$work/server.in" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
exec 3>"$work/server.in"
for _ in $(seq 100); do
  grep -q '^READY' "$work/server.out" 2>/dev/null && break
  sleep 0.1
done
ready=$(grep '^READY' "$work/server.out") || { cat "$work/server.err"; exit 1; }
port=${ready#*port=}; port=${port%% *}
fingerprint=${ready#*fingerprint=}

cat > "$work/marlivo-uploader.json" <<J
{"host": "127.0.0.1", "port": $port, "host_key_sha256": ["$fingerprint"], "portal_url": "http://127.0.0.1:$port/"}
J

# A home of its own, so that the demo leaves the user's settings alone.
mkdir -p "$work/home"
HOME="$work/home" XDG_CONFIG_HOME="" MARLIVO_UPLOADER_CONFIG="$work/marlivo-uploader.json" \
  build/marlivo-uploader -no-browser "$work"/DemoFilm_* >"$work/program.out" &
program_pid=$!
for _ in $(seq 100); do
  grep -q '^http' "$work/program.out" 2>/dev/null && break
  sleep 0.1
done
address=$(head -n 1 "$work/program.out")

cat <<T

  Marlivo Uploader demo
  ---------------------
  Delivery server : 127.0.0.1:$port ($fingerprint)
  Page            : $address
  Sign in with    : user "demo", password "demo"

  Open the page, sign in, press "Avvia caricamento" / "Start upload" and
  watch the delivery become "Verifica OK" with its composition listed.
  The program's log: $work/home/.config/MarlivoUploader/uploader.log
  Ctrl-C ends the demo.

T
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && command -v xdg-open >/dev/null; then
  xdg-open "$address" >/dev/null 2>&1 || true
fi
wait "$program_pid" || true
