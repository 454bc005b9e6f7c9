#!/usr/bin/python3
"""Deliveries to a server that takes writes only at the end of a file.

Runs the program (one or more builds of it) against `rclone serve sftp` in its
default mode, on loopback behind wanem, and prints the speed of each run as
bench/bench.py times the program: from the sign-in request to "verifying".
The first large file of each run finds out that the server takes writes only
in order; the rest of the run is sent in that mode.

    bench/append_only.py [--rtt-ms 50] [--rate-mbit 1000] [--repeat 3]
                         [--reels 3] [--reel-mb 300] PROGRAM [PROGRAM ...]

The input is a DCP made by server/make_demo_dcp.py. Builds are run in turns
(round 1 of each, then round 2, ...). Everything it starts is stopped and its
work folder removed on every way out.
"""

import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rtt-ms", type=float, default=50)
    ap.add_argument("--rate-mbit", type=int, default=1000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--reels", type=int, default=3)
    ap.add_argument("--reel-mb", type=int, default=300)
    ap.add_argument("--streams", type=int, default=4)
    ap.add_argument("programs", nargs="+")
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="marlivo-ao-bench.")
    os.environ["BENCH_WORK"] = work
    os.makedirs(os.path.join(work, "homes"))
    sys.path.insert(0, os.path.join(REPO, "bench"))
    import bench  # noqa: E402 - needs BENCH_WORK first

    procs = []
    link = None
    try:
        wanem = os.path.join(work, "wanem")
        subprocess.check_call(["cc", "-O2", "-o", wanem, "/work/shared/tools/wanem.c", "-pthread"])
        os.environ["BENCH_WANEM"] = wanem

        src = os.path.join(work, "in", "BenchFilm_FTR_F_IT-XX_51_2K_20260101_SMPTE_OV")
        subprocess.check_call(["/usr/bin/python3", os.path.join(REPO, "server", "make_demo_dcp.py"), src,
                               "--reels", str(args.reels), "--reel-mb", str(args.reel_mb)],
                              stdout=subprocess.DEVNULL)
        nfiles, total = bench.inventory(src)

        key = os.path.join(work, "host_ed25519")
        subprocess.check_call(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key])
        fp = subprocess.check_output(["ssh-keygen", "-lf", key + ".pub"], text=True).split()[1]
        open(os.path.join(work, "authorized_keys"), "w").close()
        root = os.path.join(work, "root")
        os.makedirs(root)
        password = os.urandom(12).hex()
        port = bench.free_port()
        errpath = os.path.join(work, "rclone.log")
        server = subprocess.Popen(
            ["rclone", "serve", "sftp", root, "--addr", "127.0.0.1:%d" % port, "--user", "demo", "--pass", password,
             "--key", key, "--authorized-keys", os.path.join(work, "authorized_keys"),
             "--config", os.path.join(work, "rclone.conf"), "--cache-dir", os.path.join(work, "cache")],
            stdout=subprocess.DEVNULL, stderr=open(errpath, "w"))
        procs.append(server)
        deadline = time.time() + 20
        while "listening on" not in open(errpath).read():
            if server.poll() is not None or time.time() > deadline:
                sys.exit("rclone did not start: " + open(errpath).read())
            time.sleep(0.05)
        link = bench.Wanem(args.rtt_ms, args.rate_mbit, port)

        print("input: DCP, %d files, %.1f MB; server: rclone serve sftp (%s), default mode; "
              "wanem RTT %g ms, %d Mbit/s; %d streams" %
              (nfiles, total / 1e6, subprocess.check_output(["rclone", "version"], text=True).split("\n")[0],
               args.rtt_ms, args.rate_mbit, args.streams), flush=True)
        speeds = {p: [] for p in args.programs}
        for rnd in range(args.repeat):
            for prog in args.programs:
                os.environ["BENCH_PROGRAM"] = prog
                base = "/r%d-%d" % (rnd, args.programs.index(prog))
                res = bench.run_program(args.streams, src, link.port, fp, "demo", password, base, 600)
                if not res["ok"]:
                    sys.exit("%s: %s\n%s" % (prog, res["error"], open(errpath).read()[-2000:]))
                dest = os.path.join(root, base.lstrip("/"), os.path.basename(src))
                differ = subprocess.run(["diff", "-rq", "-x", "_marlivo_manifest.json", "-x", "_marlivo_report.json",
                                         src, dest], capture_output=True, text=True)
                if differ.returncode != 0:
                    sys.exit("%s: what arrived differs from what was sent:\n%s" % (prog, differ.stdout + differ.stderr))
                mbs = total / res["secs"] / 1e6
                speeds[prog].append(mbs)
                print("round %d  %-40s %6.1f MB/s  %5.2f s  CPU %.2f s  peak RSS %d MiB" %
                      (rnd + 1, prog, mbs, res["secs"], res.get("cpu_s", 0), res.get("maxrss_kib", 0) // 1024),
                      flush=True)
                shutil.rmtree(os.path.join(root, base.lstrip("/")), ignore_errors=True)
        for prog in args.programs:
            print("median  %-40s %6.1f MB/s" % (prog, statistics.median(speeds[prog])))
    finally:
        if link is not None:
            link.stop()
        for p in procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
