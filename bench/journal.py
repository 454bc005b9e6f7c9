#!/usr/bin/python3
"""The resume journal over a delivery of many small files (a figure, not a test).

Makes N files of K KiB, starts the bundled delivery server on 127.0.0.1, and
delivers them with each program given, one after the other, each with a fresh
per-user folder, up to the server's final report. The program runs under
strace (write calls only) so that the bytes written to the journal files
(resume.json, its temporary files and resume.changes) are counted. Prints,
per program: files per second (sign-in to "verifying", as a user waits),
the bytes written to the journal during the run, and the journal's size on
disk at the end. No root needed.

    bench/journal.py --files 100000 --kib 1 OLD-BINARY NEW-BINARY
"""
import argparse
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from benchlib import read_first_line


# BENCH_TRACE=0: no strace (the files per second without its cost; no byte count).
TRACE = os.environ.get("BENCH_TRACE", "1") != "0"


def call(port, token, method, path, body=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        data = None if body is None else json.dumps(body).encode()
        headers = {"X-Token": token}
        if data is not None:
            headers["Content-Type"] = "application/json"
        c.request(method, path, body=data, headers=headers)
        r = c.getresponse()
        text = r.read().decode()
        if r.status != 200:
            raise RuntimeError("%s %s: HTTP %d %s" % (method, path, r.status, text))
        return json.loads(text) if text.strip() else None
    finally:
        c.close()


def journal_bytes(trace):
    """Bytes the traced writes put into the journal's files."""
    total = 0
    done = re.compile(r'^(\d+) +write\((\d+)<([^>]*)>, .*\) = (\d+)')
    started = re.compile(r'^(\d+) +write\((\d+)<([^>]*)>, .*<unfinished \.\.\.>')
    resumed = re.compile(r'^(\d+) +<\.\.\. write resumed>.*\) = (\d+)')
    pending = {}  # pid -> path of its unfinished write
    with open(trace, errors="replace") as f:
        for line in f:
            if m := done.search(line):
                path, n = m.group(3), int(m.group(4))
            elif m := started.search(line):
                pending[m.group(1)] = m.group(3)
                continue
            elif m := resumed.search(line):
                path, n = pending.pop(m.group(1), ""), int(m.group(2))
            else:
                continue
            if "/MarlivoUploader/resume" in path:
                total += n
    return total


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def run(program, src, port, fp, work, tag, nfiles, home=None):
    home = home or os.path.join(work, "home-" + tag)
    os.makedirs(home, exist_ok=True)
    cfg = os.path.join(home, "config.json")
    with open(cfg, "w") as f:
        json.dump({"host": "127.0.0.1", "port": port, "host_key_sha256": [fp], "streams_per_file": 4,
                   "remote_base": "/" + tag}, f)
    env = dict(os.environ, HOME=home, MARLIVO_UPLOADER_CONFIG=cfg)
    env.pop("XDG_CONFIG_HOME", None)
    trace = os.path.join(work, "trace-" + tag)
    cmd = [program, "-no-browser", src]
    if TRACE:
        cmd = ["strace", "-f", "--seccomp-bpf", "-qq", "-e", "trace=write", "-e", "signal=none", "-y", "-o", trace] + cmd
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                            start_new_session=True)
    try:
        m = re.match(r"http://127\.0\.0\.1:(\d+)/\?t=(\S+)", read_first_line(proc, 60))
        if not m:
            raise RuntimeError("no address")
        api = (int(m.group(1)), m.group(2))
        while call(*api, "GET", "/api/state")["jobs"][0]["status"] != "queued":
            time.sleep(0.2)
        t0 = time.time()
        call(*api, "POST", "/api/login", {"username": "bench", "password": "bench-pass"})
        t_verifying = None
        while True:
            job = call(*api, "GET", "/api/state")["jobs"][0]
            if job["status"] in ("failed", "cancelled"):
                raise RuntimeError(job["message"])
            if t_verifying is None and job["status"] != "uploading" and job["status"] != "queued":
                t_verifying = time.time()
            if job["status"] in ("ok", "warning", "error"):
                status = job["status"]
                break
            time.sleep(0.5)
        time.sleep(2.5)  # the background flush after the report
        appdir = os.path.join(home, ".config", "MarlivoUploader")
        sizes = {n: os.path.getsize(os.path.join(appdir, n)) for n in os.listdir(appdir) if n.startswith("resume")}
        # The program itself (under strace, its child).
        pid = proc.pid
        if TRACE:
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                pid = int(f.read().split()[0])
        peak = peak_rss_kib(pid)
        call(*api, "POST", "/api/quit", {})
        proc.wait(timeout=30)
    except BaseException:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        raise
    return {"status": status, "files_per_s": nfiles / (t_verifying - t0), "upload_s": t_verifying - t0,
            "written": journal_bytes(trace) if TRACE else -1, "sizes": sizes, "peak_kib": peak, "home": home}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--files", type=int, default=100000)
    ap.add_argument("--kib", type=int, default=1)
    ap.add_argument("--then-mib", type=int, default=0,
                    help="then deliver one file of this many MiB with the same per-user folder (its peak memory)")
    ap.add_argument("programs", nargs="+")
    a = ap.parse_args()
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    work = tempfile.mkdtemp(prefix="marlivo-journal-bench.")
    server = None
    try:
        src = os.path.join(work, "in", "Seq_0001")
        os.makedirs(src)
        for i in range(a.files):
            with open(os.path.join(src, "frame.%07d.dpx" % i), "wb") as f:
                f.write(os.urandom(a.kib * 1024))
        os.makedirs(os.path.join(work, "root"))
        server = subprocess.Popen(["/usr/bin/python3", os.path.join(repo, "server", "delivery_server.py"),
                                   "--root", os.path.join(work, "root"), "--user", "bench:bench-pass",
                                   "--no-stdin"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        m = re.match(r"READY port=(\d+) fingerprint=(\S+)", read_first_line(server, 30))
        for i, prog in enumerate(a.programs):
            r = run(prog, src, int(m.group(1)), m.group(2), work, "p%d" % i, a.files)
            print("%s: %s, %d files of %d KiB, %.0f files/s (%.1f s), journal written %d bytes, on disk %s, "
                  "peak RSS %d KiB"
                  % (prog, r["status"], a.files, a.kib, r["files_per_s"], r["upload_s"], r["written"], r["sizes"],
                     r["peak_kib"]), flush=True)
            if a.then_mib:
                one = os.path.join(work, "in", "One_%d" % i)
                os.makedirs(one)
                with open(os.path.join(one, "one.bin"), "wb") as f:
                    f.write(os.urandom(a.then_mib << 20))
                n = run(prog, one, int(m.group(1)), m.group(2), work, "p%d-next" % i, 1, home=r["home"])
                print("%s: then %d MiB with the same folder: %s, peak RSS %d KiB, journal on disk %s"
                      % (prog, a.then_mib, n["status"], n["peak_kib"], n["sizes"]), flush=True)
    finally:
        if server:
            server.terminate()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
