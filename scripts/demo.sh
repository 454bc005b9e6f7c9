#!/usr/bin/env bash
# Sets everything up, builds, and runs a demo delivery: the bundled local
# delivery server on a free loopback port with a demo account, a small
# generated DCP queued in the program, and the page address to open. Sign in
# with the printed user and password: the queue starts. The demo keeps the
# program running however long the page takes to be opened, and says why
# when the program ends. Ctrl-C ends the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh

work=$(mktemp -d /tmp/marlivo-demo.XXXXXX)
server_pid=""
program_pid=""
keeper_pid=""
finish() {
  [ -n "$keeper_pid" ] && kill "$keeper_pid" 2>/dev/null || true
  [ -n "$program_pid" ] && kill "$program_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT
trap "exit 130" INT TERM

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
log="$work/home/.config/MarlivoUploader/uploader.log"

# On its own the program ends two minutes after its page was last open when
# nothing is uploading. A newcomer may take longer than that to open the page,
# so while the demo runs it knocks on the program's door (the ping a second
# start would send) every 30 s.
page_port=${address#http://127.0.0.1:}; page_port=${page_port%%/*}
token=${address##*t=}
keep_alive() {
  while kill -0 "$program_pid" 2>/dev/null; do
    /usr/bin/python3 - "$page_port" "$token" >/dev/null 2>&1 <<'P' || true
import sys, urllib.request
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
req = urllib.request.Request(f"http://127.0.0.1:{sys.argv[1]}/api/ping", headers={"X-Token": sys.argv[2]})
opener.open(req, timeout=5).read()
P
    sleep 30
  done
}
keep_alive &
keeper_pid=$!

cat <<T

  Marlivo Uploader demo
  ---------------------
  Delivery server : 127.0.0.1:$port ($fingerprint)
  Page            : $address
  Sign in with    : user "demo", password "demo"

  Open the page and sign in: the queued delivery starts at once. Watch it
  become "Verifica OK" with its composition listed.
  The program's log: $log
  The demo keeps the program running, page open or not, until you press
  Ctrl-C or "Chiudi app" / "Quit app" in the page. (Outside the demo the
  program ends by itself two minutes after its page was closed, once nothing
  is uploading.)

T
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && command -v xdg-open >/dev/null; then
  xdg-open "$address" >/dev/null 2>&1 || true
fi
status=0
wait "$program_pid" || status=$?
program_pid=""
if grep -q "uscita richiesta dall'utente" "$log" 2>/dev/null; then
  echo "  The program ended: \"Chiudi app\" / \"Quit app\" was pressed in the page. The demo is over."
elif grep -q "finestra chiusa e nessun caricamento attivo" "$log" 2>/dev/null; then
  echo "  The program ended by itself: its page had not been open for two minutes and"
  echo "  nothing was uploading. Run scripts/demo.sh again to try once more."
else
  echo "  The program ended unexpectedly (exit status $status). The end of its log:"
  tail -n 20 "$log" 2>/dev/null | sed 's/^/    /'
fi
