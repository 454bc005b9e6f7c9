#!/usr/bin/env python3
"""CPU per second and per MB delivered, over a window in the middle of an upload.

For a slow or lossy path made with netpath.sh: an OpenSSH sshd runs in the
server namespace, this script in the client namespace, and it runs either the
program (headless, with a throwaway home and configuration; signs in with a
password) or OpenSSH's sftp (key). After `--warm` seconds of upload it reads
utime+stime of the client (sftp: with its ssh child) and the bytes delivered
(the blocks the server has stored for the upload),
again after `--win` seconds, and prints one JSON line: MB/s, CPU ms per
second and per MB, system share, voluntary+involuntary context switches per
second of all threads (THREADS=1 lists them), and the program's VmHWM.
CPU times tick in 10 ms steps, so at a low rate use a longer window. `--hook CMD` runs CMD during the window in place of sleeping (PID and WIN
are replaced), e.g. a perf record or strace of the program.

    ip netns exec np-cli python3 bench/netpath_cpu.py prog --fp SHA256:... --password ... \
        --dest /srv/home/dest [--streams 4 --cc cubic|bbr]
    ip netns exec np-cli python3 bench/netpath_cpu.py sftp --key KEY --dest /srv/home/dest
    ip netns exec np-cli python3 bench/netpath_cpu.py prog ... --limit-mbit 9.6     # held to sftp's rate
    ip netns exec np-cli python3 bench/netpath_cpu.py idle --idle none|paused|retry --cut "ip link set np-b down" \
        --warm 5 --win 30 ...                                                      # CPU and wake-ups at rest
"""
import argparse, glob, http.client, json, os, re, select, shutil, subprocess, sys, tempfile, time

HZ = os.sysconf("SC_CLK_TCK")


def cpu_of(pid, which=None):
    f = open("/proc/%d/stat" % pid).read()
    rest = f[f.rindex(")") + 2:].split()
    if which == "u":
        return int(rest[11]) / HZ
    if which == "s":
        return int(rest[12]) / HZ
    return (int(rest[11]) + int(rest[12])) / HZ  # utime, stime


def children_of(pid):
    out = []
    for t in glob.glob("/proc/%d/task/*/children" % pid):
        out += [int(x) for x in open(t).read().split()]
    return out


def threads(pid):
    res = {}
    for t in glob.glob("/proc/%d/task/*" % pid):
        try:
            name = open(t + "/comm").read().strip()
            st = open(t + "/status").read()
            v = int(re.search(r"voluntary_ctxt_switches:\s+(\d+)", st).group(1))
            nv = int(re.search(r"nonvoluntary_ctxt_switches:\s+(\d+)", st).group(1))
            s = open(t + "/stat").read()
            rest = s[s.rindex(")") + 2:].split()
            res[int(os.path.basename(t))] = (name, v, nv, (int(rest[11]) + int(rest[12])) / HZ)
        except (FileNotFoundError, ProcessLookupError, AttributeError):
            pass
    return res


def stored_bytes(folder):
    """Bytes the server has stored under folder (allocated blocks: streams write at offsets, so sizes run ahead)."""
    n = 0
    for root, _, files in os.walk(folder):
        for f in files:
            try:
                n += os.lstat(os.path.join(root, f)).st_blocks * 512
            except FileNotFoundError:
                pass
    return n


def api(port, token, method, path, body=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    data = None if body is None else json.dumps(body).encode()
    h = {"X-Token": token}
    if data:
        h["Content-Type"] = "application/json"
    c.request(method, path, body=data, headers=h)
    r = c.getresponse()
    t = r.read().decode()
    c.close()
    return json.loads(t) if t.strip() else None


def window(pids_fn, bytes_fn, warm, win, hook):
    time.sleep(warm)
    pids = pids_fn()
    c0 = sum(cpu_of(p) for p in pids)
    s0 = sum(cpu_of(p, "s") for p in pids)
    th0 = {p: threads(p) for p in pids}
    b0, t0 = bytes_fn(), time.time()
    if hook:
        hook(pids, win)
    else:
        time.sleep(win)
    pids2 = pids_fn()
    c1 = sum(cpu_of(p) for p in pids2)
    s1 = sum(cpu_of(p, "s") for p in pids2)
    th1 = {p: threads(p) for p in pids2}
    b1, t1 = bytes_fn(), time.time()
    dt = t1 - t0
    mb = (b1 - b0) / 1e6
    res = {"secs": dt, "MBps": mb / dt, "cpu_ms_per_s": (c1 - c0) * 1000 / dt, "sys_ms_per_s": (s1 - s0) * 1000 / dt,
           "cpu_ms_per_MB": (c1 - c0) * 1000 / mb if mb else None}
    sw = []
    for p in pids:
        for tid, (name, v, nv, c) in th0.get(p, {}).items():
            if tid in th1.get(p, {}):
                n1 = th1[p][tid]
                dv, dn, dc = n1[1] - v, n1[2] - nv, n1[3] - c
                if dv + dn > 0 or dc > 0:
                    sw.append((name, tid, round(dv / dt, 1), round(dn / dt, 1), round(dc * 1000 / dt, 2)))
    res["wakeups_per_s_total"] = round(sum(x[2] + x[3] for x in sw), 1)
    res["threads"] = sorted(sw, key=lambda x: -x[2])
    return res


def start_prog(a, with_job=True):
    """The program, headless, with a throwaway home; signed in and uploading when with_job."""
    home = tempfile.mkdtemp(prefix="netpath-cpu-")
    cfg = os.path.join(home, "config.json")
    json.dump({"host": a.server, "port": 22, "host_key_sha256": [a.fp], "streams_per_file": a.streams,
               "chunk_mb": a.chunk, "remote_base": a.dest + "/" + os.path.basename(home), "tcp_bbr": a.cc == "bbr"},
              open(cfg, "w"))
    env = dict(os.environ, HOME=home, MARLIVO_UPLOADER_CONFIG=cfg)
    env.pop("XDG_CONFIG_HOME", None)
    err = open(home + "/stderr", "w")
    p = subprocess.Popen([a.program, "-no-browser"] + ([a.src] if with_job else []), stdout=subprocess.PIPE,
                         stderr=err, env=env)
    buf = b""
    while b"\n" not in buf:
        r, _, _ = select.select([p.stdout], [], [], 30)
        if not r:
            sys.exit("no first line")
        buf += os.read(p.stdout.fileno(), 4096)
    m = re.match(r"http://127\.0\.0\.1:(\d+)/\?t=(\S+)", buf.decode().split("\n")[0])
    port, tok = int(m.group(1)), m.group(2)
    if not with_job:
        return p, port, tok, home
    while True:
        j = api(port, tok, "GET", "/api/state")["jobs"]
        if j and j[0]["status"] == "queued":
            break
        time.sleep(0.1)
    if a.limit_mbit:
        api(port, tok, "POST", "/api/limit", {"mbit": a.limit_mbit})
    api(port, tok, "POST", "/api/login", {"username": a.user, "password": a.password})
    while (s := api(port, tok, "GET", "/api/state")["jobs"][0]["status"]) != "uploading":
        if s in ("failed", "error", "cancelled"): sys.exit("job " + s)
        time.sleep(0.2)
    return p, port, tok, home


def stop_prog(a, p, port, tok, home):
    try:
        api(port, tok, "POST", "/api/quit", {})
        p.wait(15)
    except Exception:
        p.kill()
        p.wait()
    shutil.rmtree(os.path.join(a.dest, os.path.basename(home)), ignore_errors=True)
    shutil.rmtree(home, ignore_errors=True)


def run_prog(a):
    p, port, tok, home = start_prog(a)
    # The server's stored bytes, not the program's "sent", which moves by whole chunks.
    sent = lambda: stored_bytes(os.path.join(a.dest, os.path.basename(home)))
    hook = None
    if a.hook:
        def hook(pids, win):
            subprocess.run(a.hook.replace("PID", str(pids[0])).replace("WIN", str(win)), shell=True)
    res = window(lambda: [p.pid], sent, a.warm, a.win, hook)
    res["hwm_mib"] = int(re.search(r"VmHWM:\s+(\d+)", open("/proc/%d/status" % p.pid).read()).group(1)) // 1024
    res["tool"] = "prog%d-%s" % (a.streams, a.cc) + ("-limit%g" % a.limit_mbit if a.limit_mbit else "")
    res["pid"] = p.pid
    stop_prog(a, p, port, tok, home)
    return res


def run_idle(a):
    """The program doing nothing for the network: no job ("none"), its job paused ("paused"), or its job cut
    off by `--cut CMD` (a command that makes the server unreachable) and waiting to try again ("retry").
    Measured over `--win` seconds once `--warm` seconds have passed since then; the per-thread wake-ups
    (context switches) show which thread does not sleep."""
    p, port, tok, home = start_prog(a, with_job=a.idle != "none")
    if a.idle == "paused":
        api(port, tok, "POST", "/api/pause", {"id": api(port, tok, "GET", "/api/state")["jobs"][0]["id"]})
    elif a.idle == "retry":
        time.sleep(3)
        subprocess.run(a.cut, shell=True, check=True)
    res = window(lambda: [p.pid], lambda: 0, a.warm, a.win, None)
    res.pop("MBps"), res.pop("cpu_ms_per_MB")
    res["status"] = api(port, tok, "GET", "/api/state")["jobs"][0]["status"] if a.idle != "none" else "-"
    res["tool"] = "idle-" + a.idle
    stop_prog(a, p, port, tok, home)
    return res


def run_sftp(a):
    name = "sftp-%d.bin" % os.getpid()
    batch = os.path.join(tempfile.gettempdir(), "netpath-cpu-batch-%d" % os.getpid())
    open(batch, "w").write("put %s dest/%s\n" % (a.src, name))
    cmd = ["sftp", "-b", batch, "-i", a.key, "-o", "StrictHostKeyChecking=no",
           "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", a.user + "@" + a.server]
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
    target = os.path.join(a.dest, name)

    def size():
        try:
            return os.lstat(target).st_blocks * 512
        except FileNotFoundError:
            return 0
    while size() == 0:
        time.sleep(0.2)
    res = window(lambda: [p.pid] + children_of(p.pid), size, a.warm, a.win, None)
    res["tool"] = "sftp"
    p.kill()
    p.wait()
    os.unlink(target)
    os.unlink(batch)
    return res


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("tool")
    ap.add_argument("--program", default="build/marlivo-uploader")
    ap.add_argument("--src", required=True, help="the file to upload (1 GiB or more)")
    ap.add_argument("--server", default="198.18.0.1")
    ap.add_argument("--user", default="bench")
    ap.add_argument("--password", default="", help="the program's sign-in")
    ap.add_argument("--fp", default="", help="the server's host key, SHA256:...")
    ap.add_argument("--key", default="", help="sftp's private key")
    ap.add_argument("--dest", required=True,
                    help="a folder the account may write, as an absolute path on the server (the same file system)")
    ap.add_argument("--streams", type=int, default=4)
    ap.add_argument("--chunk", type=int, default=8)
    ap.add_argument("--cc", default="cubic")
    ap.add_argument("--warm", type=float, default=10)
    ap.add_argument("--win", type=float, default=20)
    ap.add_argument("--hook", default="")
    ap.add_argument("--idle", default="none", choices=["none", "paused", "retry"], help="for the tool idle")
    ap.add_argument("--cut", default="", help="for --idle retry: a command that cuts the path")
    ap.add_argument("--limit-mbit", type=float, default=0,
                    help="the program's upload limit (POST /api/limit), e.g. sftp's measured rate, to compare the "
                         "two at the same rate")
    a = ap.parse_args()
    r = {"prog": run_prog, "sftp": run_sftp, "idle": run_idle}[a.tool](a)
    thr = r.pop("threads")
    print(json.dumps(r))
    if os.environ.get("THREADS"):
        for t in thr:
            print("   ", t)
