#!/usr/bin/env bash
# Upload benchmark: this program against OpenSSH sftp, rclone and lftp, all
# writing to a throwaway OpenSSH sshd on loopback, directly and through wanem
# (added round-trip time and an optional bandwidth cap).
#
# Builds build-release/, makes its inputs and servers under a work folder in
# /tmp, runs the matrix through bench/bench.py, prints one table per condition
# and input, and writes bench/RESULTS.md. Everything it starts is stopped, and
# the work folder and the throwaway account are removed, on every way out.
# Settings (environment): see the "Benchmarks" section of README.md.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

# The command as given: the BENCH_ variables set by the caller, then the script.
command_line=""
for v in $(env | grep -o '^BENCH_[A-Z0-9_]*' | sort); do
  command_line="$command_line$v=\"${!v}\" "
done
export BENCH_COMMAND="${command_line}bench/run.sh"

export BENCH_SIZE_MB=${BENCH_SIZE_MB:-2048}
export BENCH_DCP_REEL_MB=${BENCH_DCP_REEL_MB:-300}
export BENCH_SEQ_FILES=${BENCH_SEQ_FILES:-20000}
export BENCH_SEQ_KB=${BENCH_SEQ_KB:-64}
export BENCH_CONDITIONS=${BENCH_CONDITIONS:-"direct rtt20 rtt50 rtt100 rtt50nocap"}
export BENCH_INPUTS=${BENCH_INPUTS:-"big dcp seq"}
export BENCH_REPEAT=${BENCH_REPEAT:-3}
export BENCH_RESULTS=${BENCH_RESULTS:-$repo/bench/RESULTS.md}
export BENCH_SANITY=${BENCH_SANITY:-1}
bench_user=${BENCH_USER:-mlvbench}

t_start=$(date +%s)
work=$(mktemp -d /tmp/marlivo-bench.XXXXXX)
chmod 755 "$work"   # the throwaway account must reach its home inside
export BENCH_WORK=$work
: >"$work/pids"       # every process started here, one pid a line
created_user=""

cleanup() {
  local rc=$?
  set +e
  # Children started by bench.py or below, by their recorded pid only.
  if [ -s "$work/pids" ]; then
    while read -r pid; do
      [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null
    done <"$work/pids"
    sleep 0.3
    while read -r pid; do
      [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
    done <"$work/pids"
  fi
  # sshd's per-connection children belong to the throwaway account.
  if [ -n "$created_user" ]; then
    for pid in $(pgrep -u "$bench_user" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
    sleep 0.2
    userdel "$bench_user" 2>/dev/null
  fi
  rm -rf "$work"
  echo "bench: work folder removed; ran $(( $(date +%s) - t_start )) s" >&2
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

log() { echo "bench: $*" >&2; }

# 1. Release build in its own folder (or a given program: BENCH_PROGRAM).
mkdir -p "$work/bin"
if [ -n "${BENCH_PROGRAM:-}" ]; then
  log "using $BENCH_PROGRAM, no build"
  cp "$BENCH_PROGRAM" "$work/bin/marlivo-uploader"
  export BENCH_BUILT_FROM="given as $BENCH_PROGRAM ($(date -u -r "$BENCH_PROGRAM" '+%Y-%m-%d %H:%M:%S UTC'))"
else
  log "building build-release/"
  cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DMARLIVO_BUILD_TESTS=OFF >"$work/cmake.log" 2>&1 \
    || { cat "$work/cmake.log"; exit 1; }
  cmake --build build-release -j2 >>"$work/cmake.log" 2>&1 || { tail -50 "$work/cmake.log"; exit 1; }
  # A copy of its own: a later build in build-release/ must not change the
  # program in the middle of a run.
  cp build-release/marlivo-uploader "$work/bin/marlivo-uploader"
  BENCH_BUILT_FROM="commit $(git rev-parse --short HEAD)"
  dirty=$(git status --porcelain -- src web cmake CMakeLists.txt | cut -c4- | tr '\n' ' ')
  [ -n "$dirty" ] && BENCH_BUILT_FROM="$BENCH_BUILT_FROM with uncommitted changes in: ${dirty% }"
  export BENCH_BUILT_FROM="$BENCH_BUILT_FROM, built as Release in build-release/ $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
fi
export BENCH_PROGRAM=$work/bin/marlivo-uploader
# The Windows program, for the winprogN tools (run under Wine).
export BENCH_WINDOWS_PROGRAM=${BENCH_WINDOWS_PROGRAM:-$PWD/build-windows/marlivo-uploader.exe}

cc -O2 -o "$work/bin/wanem" /work/shared/tools/wanem.c -pthread
export BENCH_WANEM=$work/bin/wanem

# 2. Inputs, made once per run (their bytes stay in the page cache, so every
# tool reads warm data).
mkdir -p "$work/in"
# BENCH_CASES, when given, names the inputs in place of BENCH_INPUTS.
want_input() {
  if [ -n "${BENCH_CASES:-}" ]; then
    case " $BENCH_CASES " in *"/$1 "*) return 0;; esac
  else
    case " $BENCH_INPUTS " in *" $1 "*) return 0;; esac
  fi
  return 1
}
if want_input big; then
  log "making a ${BENCH_SIZE_MB} MiB file of random bytes"
  head -c "$((BENCH_SIZE_MB * 1048576))" /dev/urandom >"$work/in/big.bin"
fi
if want_input dcp; then
  log "making a DCP of 3 reels of ${BENCH_DCP_REEL_MB} MiB"
  /usr/bin/python3 server/make_demo_dcp.py "$work/in/BenchFilm_FTR_F_IT-XX_51_2K_20260101_SMPTE_OV" \
    --reels 3 --reel-mb "$BENCH_DCP_REEL_MB" >/dev/null
fi
if want_input seq; then
  log "making an image sequence of $BENCH_SEQ_FILES files of $BENCH_SEQ_KB KiB"
  /usr/bin/python3 - "$work/in/BenchSeq_0001" "$BENCH_SEQ_FILES" "$BENCH_SEQ_KB" <<'PY'
import os, sys
out, n, kb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
os.makedirs(out)
for i in range(n):
    with open(os.path.join(out, "frame.%07d.dpx" % i), "wb") as f:
        f.write(os.urandom(kb * 1024))
PY
fi

# 3a. Bundled delivery server: a small sanity run of the program only.
if [ "$BENCH_SANITY" = 1 ]; then
  head -c $((64 * 1048576)) /dev/urandom >"$work/in/sanity.bin"
  mkdir -p "$work/delivery-root"
  /usr/bin/python3 server/delivery_server.py --root "$work/delivery-root" --user bench:bench-pass \
    --no-stdin >"$work/delivery.out" 2>"$work/delivery.err" &
  echo $! >>"$work/pids"
  for _ in $(seq 100); do grep -q '^READY' "$work/delivery.out" 2>/dev/null && break; sleep 0.1; done
  ready=$(grep '^READY' "$work/delivery.out") || { cat "$work/delivery.err"; exit 1; }
  p=${ready#*port=}; export BENCH_DELIVERY_PORT=${p%% *}
  export BENCH_DELIVERY_FP=${ready#*fingerprint=}
fi

# 3b. A throwaway OpenSSH sshd on a free loopback port (needs root: it signs
# users in with their system password).
if [ "$(id -u)" != 0 ]; then
  log "not root: no sshd, so only the sanity run against the bundled server"
  export BENCH_SSHD_PORT=""
else
  mkdir -p "$work/ssh" "$work/home/.ssh" "$work/home/dest" /run/sshd
  if id "$bench_user" >/dev/null 2>&1; then
    log "reusing the existing account $bench_user"
    usermod -d "$work/home" "$bench_user"
  else
    useradd -M -d "$work/home" -s /usr/sbin/nologin "$bench_user"
    created_user=$bench_user
  fi
  bench_pass="bench-$(head -c 9 /dev/urandom | base64 | tr -d '/+=')"
  echo "$bench_user:$bench_pass" | chpasswd
  ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/host_ed25519"
  ssh-keygen -q -t ed25519 -N '' -f "$work/ssh/client_key"
  cp "$work/ssh/client_key.pub" "$work/home/.ssh/authorized_keys"
  chmod 700 "$work/home/.ssh"; chmod 600 "$work/home/.ssh/authorized_keys"
  chown -R "$bench_user": "$work/home"; chmod 755 "$work/home"
  sshd_port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  /usr/bin/python3 bench/benchlib.py sshd-config --port "$sshd_port" --listen 127.0.0.1 \
    --hostkey "$work/ssh/host_ed25519" --pidfile "$work/ssh/sshd.pid" --user "$bench_user" >"$work/ssh/sshd_config"
  /usr/sbin/sshd -t -f "$work/ssh/sshd_config"
  /usr/sbin/sshd -D -e -f "$work/ssh/sshd_config" 2>"$work/ssh/sshd.log" &
  echo $! >>"$work/pids"
  for _ in $(seq 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$sshd_port") 2>/dev/null && break
    sleep 0.1
  done
  export BENCH_SSHD_PORT=$sshd_port BENCH_SSH_USER=$bench_user BENCH_SSH_PASS=$bench_pass
  export BENCH_SSH_KEY=$work/ssh/client_key BENCH_SSH_HOME=$work/home
  BENCH_SSHD_FP=$(ssh-keygen -lf "$work/ssh/host_ed25519.pub" | awk '{print $2}')
  export BENCH_SSHD_FP
fi

# 4-6. The matrix, the tables and bench/RESULTS.md.
export BENCH_T_START=$t_start
/usr/bin/python3 bench/bench.py
