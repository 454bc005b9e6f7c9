#!/usr/bin/env python3
"""Measures the upload limit: one delivery from the built program to the
bundled delivery server on loopback with POST /api/limit {"mbit": N}, and the
rate the delivery keeps over a window of the state's "sent" counter (a least
squares slope over one sample every 200 ms, so that whole chunks counted at
once do not skew it).

    bench/limit_rate.py [--mbit 40] [--seconds 20] [--size-mb 200]

Prints the limit, the measured rate and its difference from the limit.
Everything it starts is stopped by its process id, and its temporary folder
removed, on every way out.
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mbit", type=float, default=40)
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--size-mb", type=int, default=200)
    ap.add_argument("--program", default=os.path.join(REPO, "build", "marlivo-uploader"))
    args = ap.parse_args()

    # A SIGTERM (a time-out around the script) still runs the clean-up.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))
    work = tempfile.mkdtemp(prefix="marlivo-limit-")
    procs = []
    try:
        root = os.path.join(work, "root")
        os.makedirs(root)
        srv = subprocess.Popen(["/usr/bin/python3", os.path.join(REPO, "server", "delivery_server.py"),
                                "--root", root, "--port", "0", "--user", "demo:demo-password"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        procs.append(srv)
        m = re.match(r"READY port=(\d+) fingerprint=(\S+)", srv.stdout.readline())
        if not m:
            sys.exit("the delivery server did not start")
        port, fp = int(m.group(1)), m.group(2)

        media = os.path.join(work, "media")
        os.makedirs(media)
        film = os.path.join(media, "limite.mov")
        with open(film, "wb") as f:
            for _ in range(args.size_mb):
                f.write(os.urandom(1 << 20))
        cfg = os.path.join(work, "marlivo-uploader.json")
        with open(cfg, "w") as f:
            json.dump({"host": "127.0.0.1", "port": port, "host_key_sha256": [fp], "chunk_mb": 1,
                       "streams_per_file": 4}, f)
        home = os.path.join(work, "home")
        os.makedirs(home)
        env = dict(os.environ, HOME=home, MARLIVO_UPLOADER_CONFIG=cfg)
        env.pop("XDG_CONFIG_HOME", None)
        prog = subprocess.Popen([args.program, "-no-browser", film], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
        procs.append(prog)
        m = re.match(r"http://127\.0\.0\.1:(\d+)/\?t=([0-9a-f]+)", prog.stdout.readline())
        if not m:
            sys.exit("the program did not print its address")
        base, token = "http://127.0.0.1:" + m.group(1), m.group(2)

        def call(path, body=None):
            req = urllib.request.Request(base + path, data=None if body is None else json.dumps(body).encode(),
                                         headers={"X-Token": token, "Content-Type": "application/json"})
            with urllib.request.urlopen(req, timeout=10) as r:
                return json.loads(r.read())

        call("/api/limit", {"mbit": args.mbit})
        call("/api/login", {"username": "demo", "password": "demo-password"})

        def sent():
            jobs = call("/api/state").get("jobs") or []
            return jobs[0]["sent"] if jobs else 0, jobs[0]["status"] if jobs else ""

        # Past the start (sign-in, the first chunk, the bucket's half second).
        while sent()[0] < 1 << 20:
            time.sleep(0.05)
        time.sleep(1)
        samples = []
        t0 = time.monotonic()
        while time.monotonic() - t0 < args.seconds:
            s, status = sent()
            samples.append((time.monotonic() - t0, s))
            if status != "uploading":
                sys.exit(f"the job is {status!r} before the window ended (make --size-mb larger?)")
            time.sleep(0.2)
        n = len(samples)
        mt = sum(t for t, _ in samples) / n
        ms = sum(s for _, s in samples) / n
        slope = sum((t - mt) * (s - ms) for t, s in samples) / sum((t - mt) ** 2 for t, _ in samples)
        plain = (samples[-1][1] - samples[0][1]) / (samples[-1][0] - samples[0][0])
        want = args.mbit * 125000
        print(f"limit {args.mbit:g} Mbit/s = {want / 1e6:.3f} MB/s; over {samples[-1][0]:.1f} s "
              f"({n} samples): {slope / 1e6:.3f} MB/s (slope), {plain / 1e6:.3f} MB/s (first to last); "
              f"{(slope - want) / want * 100:+.1f} %")
    finally:
        for p in reversed(procs):
            p.terminate()
        for p in reversed(procs):
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
