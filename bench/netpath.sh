#!/usr/bin/env bash
# Uploads over a real kernel TCP path (/work/shared/tools/netpath.sh): the
# program, OpenSSH sftp and rclone against one OpenSSH sshd in the server
# namespace, at each RTT and loss asked for. Needs root. Everything it starts
# is ended by its pid and the path is taken down on every way out; the
# markdown tables go to standard output and to BENCH_OUT. Settings: see
# bench/netpath.py and the "Benchmarks" section of README.md.
#
#   bench/netpath.sh                                    # the matrix of bench/RESULTS.md (about 40 min)
#   BENCH_PROGRAM=/path/to/marlivo-uploader bench/netpath.sh
#   BENCH_CELLS="50/0 100/0.1" BENCH_TOOLS="prog4 prog4-cubic sftp" BENCH_REPEAT=1 bench/netpath.sh
set -euo pipefail
cd "$(dirname "$0")/.."
exec /usr/bin/python3 bench/netpath.py "$@"
