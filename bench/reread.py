#!/usr/bin/python3
"""Bytes the program reads from its source over a delivery that is cut (or
stalled) and retried.

One file of SIZE MiB goes to the bundled delivery server through wanem, which
cuts the first four connections (the first run's) after CUT MiB each, or with
--stall freezes them there until the program's keep-alive drops them (about a
minute); the job retries and resumes from the journal. At the end the
program's read bytes (/proc/PID/io rchar) are printed beside the file's size,
for each build.

    bench/reread.py [--size-mb 1024] [--cut-mb 128] [--streams 4] [--stall] PROGRAM [PROGRAM ...]

Everything it starts is stopped and its work folder removed on every way out.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MiB = 1048576


def free_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def rchar(pid):
    with open("/proc/%d/io" % pid) as f:
        return int(re.search(r"rchar: (\d+)", f.read()).group(1))


def run(program, work, src, size, cut, streams, stall):
    procs = []
    try:
        root = os.path.join(work, "root")
        shutil.rmtree(root, ignore_errors=True)
        os.makedirs(root)
        server = subprocess.Popen(["/usr/bin/python3", os.path.join(REPO, "server", "delivery_server.py"),
                                   "--root", root, "--user", "demo:demo-password", "--no-stdin"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        procs.append(server)
        m = re.match(r"READY port=(\d+) fingerprint=(\S+)", server.stdout.readline())
        sport, fp = int(m.group(1)), m.group(2)
        wport = free_port()
        wanem = subprocess.Popen([os.path.join(work, "wanem"), "--listen", "127.0.0.1:%d" % wport,
                                  "--to", "127.0.0.1:%d" % sport, "--rtt-ms", "0",
                                  "--stall-after-bytes" if stall else "--cut-after-bytes", str(cut),
                                  "--fault-conns", str(streams)],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(wanem)
        time.sleep(0.3)
        home = os.path.join(work, "home")
        shutil.rmtree(home, ignore_errors=True)
        os.makedirs(home)
        cfg = os.path.join(work, "config.json")
        with open(cfg, "w") as f:
            json.dump({"host": "127.0.0.1", "port": wport, "host_key_sha256": [fp], "chunk_mb": 8,
                       "streams_per_file": streams}, f)
        env = dict(os.environ, HOME=home, MARLIVO_UPLOADER_CONFIG=cfg)
        prog = subprocess.Popen([program, "-no-browser", src], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True, env=env)
        procs.append(prog)
        m = None
        while not m:
            m = re.search(r"http://127\.0\.0\.1:(\d+)/\?t=(\w+)", prog.stdout.readline())
        base, token = "http://127.0.0.1:%s" % m.group(1), m.group(2)

        def call(method, path, body=None):
            req = urllib.request.Request(base + path, method=method, headers={"X-Token": token,
                                         "Content-Type": "application/json"},
                                         data=None if body is None else json.dumps(body).encode())
            with urllib.request.urlopen(req, timeout=30) as r:
                return json.loads(r.read() or b"null")

        while ((call("GET", "/api/state").get("jobs") or [{}])[0].get("status")) != "queued":
            time.sleep(0.1)
        t0 = time.time()
        call("POST", "/api/login", {"username": "demo", "password": "demo-password"})
        while True:
            st = call("GET", "/api/state")
            job = st["jobs"][0]
            if job["status"] not in ("scanning", "queued", "uploading"):
                break
            time.sleep(0.2)
        took = time.time() - t0
        read = rchar(prog.pid)
        log = open(os.path.join(home, ".config", "MarlivoUploader", "uploader.log")).read()
        m = re.search(r"riprendo \S+ da (\d+) byte", log)
        return {"status": job["status"], "read": read, "resumed_at": int(m.group(1)) if m else 0,
                "seconds_to_verifying": took}
    finally:
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size-mb", type=int, default=1024)
    ap.add_argument("--cut-mb", type=int, default=128)
    ap.add_argument("--streams", type=int, default=4)
    ap.add_argument("--stall", action="store_true")
    ap.add_argument("programs", nargs="+")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="marlivo-reread.")
    try:
        subprocess.check_call(["cc", "-O2", "-o", os.path.join(work, "wanem"), "/work/shared/tools/wanem.c",
                               "-pthread"])
        src = os.path.join(work, "in", "Reread")
        os.makedirs(src)
        size = args.size_mb * MiB
        with open(os.path.join(src, "big.bin"), "wb") as f:
            left = size
            while left:
                n = min(left, 16 * MiB)
                f.write(os.urandom(n))
                left -= n
        for prog in args.programs:
            r = run(os.path.abspath(prog), work, src, size, args.cut_mb * MiB, args.streams, args.stall)
            print("%s: %s, file %d bytes, resumed at %d, read %d bytes (%.3f x the file), %.1f s to the end" % (
                prog, r["status"], size, r["resumed_at"], r["read"], r["read"] / size, r["seconds_to_verifying"]))
            sys.stdout.flush()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
