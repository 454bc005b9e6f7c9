#!/usr/bin/python3
"""Uploads over a real kernel TCP path: the program, OpenSSH sftp and rclone.

/work/shared/tools/netpath.sh builds two network namespaces joined by an
emulated wire (delay RTT/2 each way, a rate cap, random loss), so real TCP
runs end to end, CUBIC unless a client asks for another algorithm. For each
cell (RTT, loss) this script brings the path up, starts a throwaway OpenSSH
sshd (`ForceCommand internal-sftp`) on the server side of it, runs every
client on the client side against that one sshd, and brings the path down.

Every run is capped in time (BENCH_CAP_S); a run still going at the cap is
stopped and its rate is taken from the bytes the server had on disk by then.
The program's time runs from its sign-in request (its job already scanned)
to the job turning "verifying"; the other clients' from start to exit. The
program's transfer alone, for a figure comparable with iperf3's (which leaves
connection set-up out): from its job's first "uploading" to "verifying", the
sign-in, which dials the connections, left out.
CPU seconds per second of delivery: user + system time of the client's whole
process session (children such as ssh included) over the same time span,
from /proc (or wait4 when the client ended by itself).

Run as root (namespaces, sshd, a throwaway account). Settings are environment
variables, listed in the "Benchmarks" section of README.md; the markdown tables go to
standard output at the end and to BENCH_OUT.
"""

import ctypes
import datetime
import json
import os
import platform
import pwd
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from benchlib import kill_tree, queued_program, sshd_config

E = os.environ
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NETPATH = E.get("BENCH_NETPATH", "/work/shared/tools/netpath.sh")
NP = E.get("BENCH_NP", "nbench")
NP_ENV = dict(E, NP=NP)
SRV_NS, CLI_NS = NP + "-srv", NP + "-cli"
MB = 1e6
MIB = 1 << 20
POLL = 0.1
CLONE_NEWNET = 0x40000000
TICK = os.sysconf("SC_CLK_TCK")

TOOL_LABEL = {"sftp": "OpenSSH sftp", "rclone": "rclone (4 transfers)"}


def log(msg):
    print("netpath-bench: " + msg, file=sys.stderr, flush=True)


def env_list(name, default):
    v = E.get(name, "").split()
    return v or default.split()


def env_num(name, default):
    v = E.get(name, "")
    return float(v) if v else default


def prog_spec(tool):
    """progN, progN-bbr, progN-cubic → (streams, tcp_bbr or None for the configured default)."""
    m = re.fullmatch(r"prog(\d*)(?:-(bbr|cubic))?", tool)
    if not m:
        return None
    streams = int(m.group(1) or E.get("BENCH_STREAMS", "4"))
    bbr = {"bbr": True, "cubic": False}.get(m.group(2))
    if bbr is None and E.get("BENCH_TCP_BBR", "") != "":
        bbr = E["BENCH_TCP_BBR"] not in ("0", "false", "no")
    return streams, bbr


def tool_label(tool):
    p = prog_spec(tool)
    if p is None:
        return TOOL_LABEL[tool]
    streams, bbr = p
    return "program %d stream%s%s" % (streams, "" if streams == 1 else "s",
                                      "" if bbr is None else (", BBR" if bbr else ", BBR off"))


# --- namespaces ---------------------------------------------------------------

_libc = ctypes.CDLL(None, use_errno=True)
_root_ns = os.open("/proc/self/ns/net", os.O_RDONLY)


def setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        e = ctypes.get_errno()
        raise OSError(e, "setns: " + os.strerror(e))


def enter_client_ns():
    """This process (one thread) and every child it starts from now on live in the client namespace."""
    fd = os.open("/run/netns/" + CLI_NS, os.O_RDONLY)
    try:
        setns(fd)
    finally:
        os.close(fd)


def leave_client_ns():
    setns(_root_ns)


# --- processes ------------------------------------------------------------------

class Tracker:
    """Every process this script starts, by pid, so that cleanup ends exactly those."""

    def __init__(self):
        self.procs = []

    def add(self, proc):
        self.procs.append(proc)
        return proc

    def end_all(self):
        for p in self.procs:
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM) if getattr(p, "own_group", False) else p.terminate()
                except (ProcessLookupError, PermissionError):
                    pass
        deadline = time.time() + 3
        for p in self.procs:
            try:
                p.wait(max(0.1, deadline - time.time()))
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(p.pid, signal.SIGKILL) if getattr(p, "own_group", False) else p.kill()
                    p.wait(3)
                except Exception:  # noqa: BLE001
                    pass
        self.procs = [p for p in self.procs if p.poll() is None]


TRACK = Tracker()


def popen_session(cmd, **kw):
    """A client in its own session: its group is ended as a whole, and /proc tells its CPU."""
    p = subprocess.Popen(cmd, start_new_session=True, **kw)
    p.own_group = True
    return TRACK.add(p)


def session_cpu(sid):
    """User + system seconds of every live process in session sid (threads included)."""
    total = 0
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d) as f:
                s = f.read()
        except OSError:
            continue
        rest = s[s.rindex(")") + 2:].split()
        # fields after the name: state ppid pgrp session ... utime(12) stime(13)
        if int(rest[3]) == sid:
            total += int(rest[11]) + int(rest[12])
    return total / TICK


def tcp_algorithms(ip):
    """Congestion control of the client's TCP connections to the server, as ss shows them: {'cubic': 1, ...}."""
    out = subprocess.run(["ss", "-tin", "dst", ip], capture_output=True, text=True).stdout
    seen = {}
    for alg in re.findall(r"(?<=\s)(cubic|bbr|reno)(?=\s)", out):
        seen[alg] = seen.get(alg, 0) + 1
    return seen


# --- the server side ----------------------------------------------------------

def arrived(dest):
    """(files, bytes the server holds) under dest, the program's own files left out. A file written at
    offsets by several connections is as long as its furthest write, so its bytes are its allocated blocks."""
    n = b = 0
    for root, _, files in os.walk(dest):
        for f in files:
            if f.startswith("_marlivo_"):
                continue
            try:
                st = os.stat(os.path.join(root, f))
            except OSError:
                continue
            n += 1
            b += min(st.st_size, st.st_blocks * 512)
    return n, b


def arrived_sizes(dest):
    n = b = 0
    for root, _, files in os.walk(dest):
        for f in files:
            if not f.startswith("_marlivo_"):
                n += 1
                b += os.path.getsize(os.path.join(root, f))
    return n, b


class Server:
    """A throwaway account and OpenSSH sshd config; sshd itself is started per cell in the server namespace."""

    def __init__(self, work):
        self.work = work
        self.user = E.get("BENCH_USER", "mlv" + NP)  # one account per path, so two paths at once do not share one
        self.home = os.path.join(work, "home")
        self.created_user = False
        sshdir = os.path.join(work, "ssh")
        os.makedirs(sshdir)
        os.makedirs(os.path.join(self.home, ".ssh"))
        os.makedirs(os.path.join(self.home, "dest"))
        os.makedirs("/run/sshd", exist_ok=True)
        try:
            pwd.getpwnam(self.user)
            subprocess.run(["usermod", "-d", self.home, self.user], check=True)
            log("reusing the existing account " + self.user)
        except KeyError:
            subprocess.run(["useradd", "-M", "-d", self.home, "-s", "/usr/sbin/nologin", self.user], check=True)
            self.created_user = True
        self.password = "nb-" + os.urandom(9).hex()
        subprocess.run(["chpasswd"], input="%s:%s\n" % (self.user, self.password), text=True, check=True)
        self.hostkey = os.path.join(sshdir, "host_ed25519")
        self.key = os.path.join(sshdir, "client_key")
        for k in (self.hostkey, self.key):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", k], check=True)
        shutil.copy(self.key + ".pub", os.path.join(self.home, ".ssh", "authorized_keys"))
        subprocess.run(["chown", "-R", "%s:" % self.user, self.home], check=True)
        os.chmod(os.path.join(self.home, ".ssh"), 0o700)
        os.chmod(os.path.join(self.home, ".ssh", "authorized_keys"), 0o600)
        os.chmod(self.home, 0o755)
        self.fingerprint = subprocess.run(["ssh-keygen", "-lf", self.hostkey + ".pub"], capture_output=True,
                                          text=True, check=True).stdout.split()[1]
        self.config = os.path.join(sshdir, "sshd_config")
        self.proc = None

    def start(self, ip):
        with open(self.config, "w") as f:
            f.write(sshd_config(22, ip, self.hostkey, os.path.join(os.path.dirname(self.config), "sshd.pid"),
                                self.user))
        subprocess.run(["ip", "netns", "exec", SRV_NS, "/usr/sbin/sshd", "-t", "-f", self.config], check=True)
        self.err = open(os.path.join(self.work, "sshd.log"), "a")
        # ip netns exec execs sshd in place, so this pid is sshd's own.
        self.proc = TRACK.add(subprocess.Popen(["ip", "netns", "exec", SRV_NS, "/usr/sbin/sshd", "-D", "-e",
                                                "-f", self.config], stdout=self.err, stderr=self.err))
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                socket.create_connection((ip, 22), timeout=2).close()  # from the client namespace
                return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("sshd did not listen on %s:22 (see %s)" % (ip, self.err.name))

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None
        self.end_sessions()

    def end_sessions(self):
        """sshd's per-connection processes run as the throwaway account, which only this script uses."""
        pids = subprocess.run(["pgrep", "-u", self.user], capture_output=True, text=True).stdout.split()
        for pid in pids:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except ProcessLookupError:
                pass

    def remove(self):
        self.stop()
        if self.created_user:
            time.sleep(0.2)
            subprocess.run(["userdel", self.user], stderr=subprocess.DEVNULL)


# --- the path -----------------------------------------------------------------

class Path:
    def __init__(self):
        self.up_now = False
        self.rt = ""

    def up(self, rtt, rate, loss):
        out = subprocess.run([NETPATH, "up", str(rtt), str(rate), str(loss)], env=NP_ENV, capture_output=True,
                             text=True)
        if out.returncode != 0:
            raise RuntimeError("netpath up failed: " + out.stderr.strip())
        self.up_now = True
        self.ip = out.stdout.strip().splitlines()[-1]
        # Real-time priority for the emulator's two processes, so that its timers keep time on a loaded machine.
        np_dir = E.get("NP_DIR", "/run/netpath-" + NP)
        done = []
        for name in ("wirefilter", "switch"):
            try:
                pid = int(open(os.path.join(np_dir, name + ".pid")).read().split()[0])
            except (OSError, ValueError, IndexError):
                continue
            if subprocess.run(["chrt", "-a", "-f", "-p", "10", str(pid)], capture_output=True).returncode == 0:
                done.append(name)
        self.rt = ", ".join(done) if done else "none"
        return self.ip

    def down(self):
        if self.up_now:
            subprocess.run([NETPATH, "down"], env=NP_ENV, capture_output=True)
            self.up_now = False


# --- the program --------------------------------------------------------------

def run_program(ctx, tool, src, dest, cap):
    streams, bbr = prog_spec(tool)
    home = tempfile.mkdtemp(prefix="home-", dir=os.path.join(ctx["work"], "homes"))
    cfg = {"host": ctx["ip"], "port": 22, "host_key_sha256": [ctx["server"].fingerprint],
           "streams_per_file": streams, "chunk_mb": int(env_num("BENCH_CHUNK_MB", 8)), "remote_base": dest}
    if bbr is not None:
        cfg["tcp_bbr"] = bbr
    cfgpath = os.path.join(home, "config.json")
    with open(cfgpath, "w") as f:
        json.dump(cfg, f)
    env = dict(E, HOME=home, MARLIVO_UPLOADER_CONFIG=cfgpath)
    env.pop("XDG_CONFIG_HOME", None)
    err = open(os.path.join(home, "stderr"), "w")
    res = {"ok": False, "capped": False, "error": ""}
    proc = popen_session([ctx["program"], "-no-browser", src], stdout=subprocess.PIPE, stderr=err, env=env)
    try:
        api, _ = queued_program(proc, 300)
        cpu0 = session_cpu(proc.pid)
        t0 = time.time()
        api.call("POST", "/api/login", {"username": ctx["server"].user, "password": ctx["server"].password},
                 timeout=cap + 30)
        before = time.time()   # time of the last poll that did not show the new status
        t_up = t_end = None
        probed = False
        next_poll = before
        while True:
            now = time.time()
            if next_poll > now:
                time.sleep(next_poll - now)
            next_poll += POLL
            t = time.time()
            job = api.call("GET", "/api/state")["jobs"][0]
            status = job["status"]
            if t_up is None and status == "uploading":
                t_up = (before + t) / 2
            if status in ("verifying", "ok", "warning", "error"):
                if t_up is None:
                    t_up = before   # went through "uploading" between two polls
                t_end = (before + t) / 2
                res["ok"] = True
                break
            if status in ("failed", "cancelled"):
                raise RuntimeError("job %s: %s" % (status, job.get("message")))
            if not probed and status == "uploading" and t - t0 > 3:
                res["tcp"] = tcp_algorithms(ctx["ip"])
                probed = True
            if t - t0 >= cap:
                t_end = t
                res["capped"] = True
                break
            before = t
        res["cpu_s"] = session_cpu(proc.pid) - cpu0
        res["secs"] = t_end - t0
        if t_up is not None:
            res["transfer_s"] = t_end - t_up
        res["files"], res["bytes"] = arrived(dest)
    except Exception as e:  # noqa: BLE001 - any failure is one failed run
        res["ok"] = False
        res["error"] = str(e)
    finally:
        kill_tree(proc)
        err.close()
        proc.stdout.close()
    res["log"] = os.path.join(home, ".config", "MarlivoUploader", "uploader.log")
    return res


# --- the other clients ----------------------------------------------------------

def peer_command(ctx, tool, src, dest):
    srv = ctx["server"]
    name = os.path.basename(src)
    is_dir = os.path.isdir(src)
    ssh_opts = ["-F", "/dev/null", "-i", srv.key, "-o", "IdentitiesOnly=yes", "-o", "StrictHostKeyChecking=no",
                "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR"]
    if tool == "sftp":
        batch = os.path.join(ctx["work"], "sftp.batch")
        with open(batch, "w") as f:
            f.write('put %s"%s" "%s/%s"\n' % ("-r " if is_dir else "", src, dest, name))
        return ["sftp", "-b", batch] + ssh_opts + ["%s@%s" % (srv.user, ctx["ip"])]
    if tool == "rclone":
        return ["rclone", "copy", src, ":sftp:" + (dest + "/" + name if is_dir else dest),
                "--config", os.path.join(ctx["work"], "rclone.conf"),
                "--sftp-host", ctx["ip"], "--sftp-port", "22", "--sftp-user", srv.user, "--sftp-key-file", srv.key,
                # SFTP only, as the delivery server: no remote shell for hashes.
                "--sftp-shell-type", "none", "--sftp-disable-hashcheck",
                "--transfers", E.get("BENCH_RCLONE_TRANSFERS", "4"), "--retries", "1", "-q"]
    raise ValueError(tool)


def run_peer(ctx, tool, src, dest, cap):
    cmd = peer_command(ctx, tool, src, dest)
    env = dict(E, HOME=os.path.join(ctx["work"], "peer-home"))
    outpath = os.path.join(ctx["work"], "peer.out")
    out = open(outpath, "w")
    res = {"ok": False, "capped": False, "error": ""}
    t0 = time.time()
    proc = popen_session(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, env=env)
    probed = False
    while True:
        pid, status, ru = os.wait4(proc.pid, os.WNOHANG)
        t = time.time()
        if pid == proc.pid:
            proc.returncode = os.waitstatus_to_exitcode(status)
            res["secs"] = t - t0
            res["cpu_s"] = ru.ru_utime + ru.ru_stime
            if proc.returncode == 0:
                res["ok"] = True
            else:
                res["error"] = "exit %d: %s" % (proc.returncode, open(outpath).read()[-300:].strip())
            res["files"], res["bytes"] = arrived(dest)
            break
        if not probed and t - t0 > 4:
            res["tcp"] = tcp_algorithms(ctx["ip"])
            probed = True
        if t - t0 >= cap:
            res["cpu_s"] = session_cpu(proc.pid)
            res["files"], res["bytes"] = arrived(dest)
            res["secs"] = time.time() - t0
            res["capped"] = True
            break
        time.sleep(0.05)
    kill_tree(proc)
    out.close()
    return res


# --- one run ------------------------------------------------------------------

def run_one(ctx, tool, src, want, cap, tag):
    dest = os.path.join(ctx["server"].home, "dest", tag)
    os.makedirs(dest)
    shutil.chown(dest, ctx["server"].user, ctx["server"].user)
    if prog_spec(tool):
        res = run_program(ctx, tool, src, dest, cap)
    else:
        res = run_peer(ctx, tool, src, dest, cap)
    if res["ok"] and arrived_sizes(dest) != want:
        res["ok"] = False
        res["error"] = "incomplete on the server: %s of %s (files, bytes)" % (arrived_sizes(dest), want)
    if res["ok"]:
        res["bytes"] = want[1]
    if res.get("secs"):
        res["mbps"] = res.get("bytes", 0) / res["secs"] / MB
        if res.get("cpu_s") is not None:
            res["cpu_per_s"] = res["cpu_s"] / res["secs"]
    if res.get("transfer_s"):
        res["transfer_mbps"] = res.get("bytes", 0) / res["transfer_s"] / MB
    if not res["ok"] and not res["capped"] and prog_spec(tool) and os.path.exists(res.get("log", "")):
        res["log_tail"] = open(res["log"], errors="replace").read()[-1200:]
    shutil.rmtree(dest, ignore_errors=True)
    ctx["server"].end_sessions()   # an interrupted client leaves its sshd session behind
    return res


# --- inputs -------------------------------------------------------------------

def make_inputs(work, names):
    d = os.path.join(work, "in")
    os.makedirs(d, exist_ok=True)
    made = {}
    for name in names:
        path = os.path.join(d, name)
        if name.startswith("file"):
            mib = int(name[4:])
            log("making a %d MiB file of random bytes" % mib)
            with open(path, "wb") as f:
                for _ in range(mib):
                    f.write(os.urandom(MIB))
        elif name == "dcp":
            reel = E.get("BENCH_DCP_REEL_MB", "300")
            log("making a DCP of 3 reels of %s MiB" % reel)
            path = os.path.join(d, "BenchFilm_FTR_F_IT-XX_51_2K_20260101_SMPTE_OV")
            subprocess.run(["/usr/bin/python3", os.path.join(REPO, "server", "make_demo_dcp.py"), path,
                            "--reels", "3", "--reel-mb", reel], check=True, stdout=subprocess.DEVNULL)
        else:
            sys.exit("netpath-bench: unknown input %r" % name)
        made[name] = (path, arrived_sizes(path) if os.path.isdir(path) else (1, os.path.getsize(path)))
    return made


def input_label(name, meta):
    n, b = meta
    if name.startswith("file"):
        mib = int(name[4:])
        return "file %s" % ("%d GiB" % (mib // 1024) if mib % 1024 == 0 else "%d MiB" % mib)
    return "DCP, %d files, %.2f GB" % (n, b / 1e9)


# --- tables -------------------------------------------------------------------

def fmt_rate(runs, key="mbps"):
    rates = [r.get(key) for r in runs]
    if not runs or any(x is None for x in rates):
        bad = [r for r in runs if r.get(key) is None]
        return "fail" if len(bad) == len(runs) else "%s, fail" % fmt_rate([r for r in runs if r.get(key) is not None],
                                                                          key)
    mark = lambda r: "†" if r["capped"] else ("!" if not r["ok"] else "")  # noqa: E731
    med = statistics.median(rates)
    allcap = all(r["capped"] for r in runs)
    anycap = any(r["capped"] for r in runs)
    head = "%.1f%s" % (med, "†" if allcap else ("(†)" if anycap else ""))
    if len(runs) == 1:
        return head
    return "%s (%s)" % (head, " ".join("%.1f%s" % (r[key], mark(r)) for r in runs))


def fmt_cpu(runs):
    v = [r["cpu_per_s"] for r in runs if r.get("cpu_per_s") is not None]
    return "%.2f" % statistics.median(v) if v else "–"


def tables(results, tools):
    cells = []
    for r in results:
        key = (r["rtt"], r["loss"], r["input"])
        if key not in cells:
            cells.append(key)
    first_prog = next((t for t in tools if prog_spec(t)), None)
    lines = ["MB/s (10^6 bytes/s), median of the runs, each run in brackets; † = capped run (rate from the bytes "
             "the server held at the cap), (†) = some runs capped; ≈ = a ratio with a capped side.", "",
             "| RTT ms | loss % | input | " + " | ".join(tool_label(t) for t in tools) +
             (" | %s / sftp |" % first_prog if first_prog and "sftp" in tools else " |"),
             "|---:|---:|---|" + "---:|" * len(tools) + ("---:|" if first_prog and "sftp" in tools else "")]
    for rtt, loss, inp in cells:
        by = {t: [r for r in results if (r["rtt"], r["loss"], r["input"], r["tool"]) == (rtt, loss, inp, t)]
              for t in tools}
        row = "| %g | %g | %s | " % (rtt, loss, by[tools[0]][0]["input_label"] if by[tools[0]] else inp)
        row += " | ".join(fmt_rate(by[t]) if by[t] else "–" for t in tools) + " |"
        if first_prog and "sftp" in tools:
            p = [r["mbps"] for r in by[first_prog] if r.get("mbps")]
            s = [r["mbps"] for r in by["sftp"] if r.get("mbps")]
            approx = any(r["capped"] for r in by[first_prog] + by["sftp"])
            row += " %s |" % ("%s%.1f" % ("≈" if approx else "", statistics.median(p) / statistics.median(s))
                              if p and s else "–")
        lines.append(row)
    progs = [t for t in tools if prog_spec(t)]
    if any(r.get("transfer_mbps") for r in results):
        lines += ["", "Transfer alone: the program's MB/s from its job's first \"uploading\" to \"verifying\" (the "
                  "sign-in, which dials the connections, left out), median, each run in brackets; † as above:", "",
                  "| RTT ms | loss % | input | " + " | ".join(tool_label(t) for t in progs) + " |",
                  "|---:|---:|---|" + "---:|" * len(progs)]
        for rtt, loss, inp in cells:
            by = {t: [r for r in results if (r["rtt"], r["loss"], r["input"], r["tool"]) == (rtt, loss, inp, t)]
                  for t in progs}
            label = next((r["input_label"] for rs in by.values() for r in rs), inp)
            lines.append("| %g | %g | %s | " % (rtt, loss, label) +
                         " | ".join(fmt_rate(by[t], "transfer_mbps") if by[t] else "–" for t in progs) + " |")
    lines += ["", "CPU seconds per second of delivery (client's whole session, children included), median:", "",
              "| RTT ms | loss % | input | " + " | ".join(tool_label(t) for t in tools) + " |",
              "|---:|---:|---|" + "---:|" * len(tools)]
    for rtt, loss, inp in cells:
        by = {t: [r for r in results if (r["rtt"], r["loss"], r["input"], r["tool"]) == (rtt, loss, inp, t)]
              for t in tools}
        lines.append("| %g | %g | %s | " % (rtt, loss, by[tools[0]][0]["input_label"] if by[tools[0]] else inp) +
                     " | ".join(fmt_cpu(by[t]) if by[t] else "–" for t in tools) + " |")
    return "\n".join(lines) + "\n"


def machine(program_from):
    model = ""
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            model = line.split(":", 1)[1].strip()
            break
    pk = subprocess.run(["dpkg-query", "-W", "-f=${Package} ${Version}\\n", "openssh-server", "openssh-client",
                         "rclone", "vde2"], capture_output=True, text=True).stdout.split("\n")
    return ("- Machine: %s, %d logical CPUs (`nproc`), kernel %s\n- Packages: %s\n- Program: %s" % (
        model, os.cpu_count(), platform.release(), "; ".join(p for p in pk if p), program_from))


# --- main ---------------------------------------------------------------------

def main():
    if os.geteuid() != 0:
        sys.exit("netpath-bench: needs root (network namespaces, sshd, a throwaway account)")
    rate = int(env_num("BENCH_RATE_MBIT", 1000))
    cap = env_num("BENCH_CAP_S", 100)
    repeat = int(env_num("BENCH_REPEAT", 2))
    repeat_peers_1 = int(env_num("BENCH_REPEAT_PEERS_AT_1PCT", 1))
    tools = env_list("BENCH_TOOLS", "prog4 sftp rclone")
    for t in tools:
        if not prog_spec(t) and t not in TOOL_LABEL:
            sys.exit("netpath-bench: unknown tool %r (progN[-bbr|-cubic], sftp, rclone)" % t)
    if E.get("BENCH_CELLS"):
        cells = [tuple(float(x) for x in c.split("/")) for c in E["BENCH_CELLS"].split()]
    else:
        skip = set(tuple(float(x) for x in c.split("/")) for c in E.get("BENCH_SKIP_CELLS", "50/1").split())
        cells = [(float(r), float(l)) for l in env_list("BENCH_LOSSES", "0 0.01 0.1 1")
                 for r in env_list("BENCH_RTTS", "50 100") if (float(r), float(l)) not in skip]
    size_mb = int(env_num("BENCH_SIZE_MB", 1024))
    loss_size_mb = int(env_num("BENCH_LOSS_SIZE_MB", 256))
    inputs0 = [("file%d" % size_mb if i == "big" else i) for i in env_list("BENCH_INPUTS", "big dcp")]
    inputs_l = [("file%d" % loss_size_mb if i == "big" else i) for i in env_list("BENCH_INPUTS_LOSS", "big")]

    work = tempfile.mkdtemp(prefix="marlivo-netpath.", dir=E.get("BENCH_WORK_BASE", "/tmp"))
    os.chmod(work, 0o755)
    for sub in ("homes", "peer-home"):
        os.makedirs(os.path.join(work, sub))
    open(os.path.join(work, "rclone.conf"), "w").close()
    out_path = E.get("BENCH_OUT", os.path.join(os.path.dirname(work), "netpath-results.md"))
    jsonl = E.get("BENCH_JSON", os.path.splitext(out_path)[0] + ".jsonl")
    server = None
    path = Path()
    t_start = time.time()

    def on_signal(sig, _frame):
        raise SystemExit(128 + sig)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    results = []
    notes = []
    try:
        program = E.get("BENCH_PROGRAM") or os.path.join(REPO, "build", "marlivo-uploader")
        if any(prog_spec(t) for t in tools):
            if not os.access(program, os.X_OK):
                sys.exit("netpath-bench: no program at %s (build it, or set BENCH_PROGRAM)" % program)
            # A copy of its own: a build during the run must not change the program under it.
            os.makedirs(os.path.join(work, "bin"))
            shutil.copy(program, os.path.join(work, "bin", "marlivo-uploader"))
            program_from = "%s (modified %s)" % (program, datetime.datetime.utcfromtimestamp(
                os.path.getmtime(program)).strftime("%Y-%m-%d %H:%M UTC"))
            if not E.get("BENCH_PROGRAM"):
                head = subprocess.run(["git", "-C", REPO, "rev-parse", "--short", "HEAD"], capture_output=True,
                                      text=True).stdout.strip()
                src_commit = subprocess.run(["git", "-C", REPO, "log", "-1", "--format=%h", "--", "src", "server",
                                             "web", "cmake", "CMakeLists.txt"], capture_output=True,
                                            text=True).stdout.strip()
                dirty = subprocess.run(["git", "-C", REPO, "status", "--porcelain", "--", "src", "web", "cmake",
                                        "CMakeLists.txt"], capture_output=True, text=True).stdout.strip()
                program_from += ", worktree at %s, sources as of commit %s%s" % (
                    head, src_commit, " with uncommitted changes" if dirty else "")
            program = os.path.join(work, "bin", "marlivo-uploader")
        else:
            program_from = "not run"
        wanted = list(dict.fromkeys(inputs0 * any(c[1] == 0 for c in cells) + inputs_l * any(c[1] > 0 for c in cells)))
        inputs = make_inputs(work, wanted)
        server = Server(work)
        plan_s = " ".join("%g/%g" % c for c in cells)
        log("cells (RTT ms/loss %%): %s; tools %s; %d round(s); cap %g s" % (plan_s, " ".join(tools), repeat, cap))
        for rtt, loss in cells:
            ip = path.up(rtt, rate, loss)
            try:
                enter_client_ns()
                server.start(ip)
                ctx = {"work": work, "ip": ip, "server": server, "program": program}
                load = " ".join(open("/proc/loadavg").read().split()[:3])
                log("== RTT %g ms, %d Mbit/s, loss %g %%: server %s, emulator real-time: %s, load %s" % (
                    rtt, rate, loss, ip, path.rt, load))
                notes.append("RTT %g / loss %g: load average %s at the start; emulator at real-time priority: %s" % (
                    rtt, loss, load, path.rt))
                for inp in (inputs0 if loss == 0 else inputs_l):
                    src, meta = inputs[inp]
                    for rnd in range(repeat):
                        order = tools[rnd % len(tools):] + tools[:rnd % len(tools)]
                        for t in order:
                            if loss >= 1 and not prog_spec(t) and rnd >= repeat_peers_1:
                                continue
                            tag = "%g-%g-%s-%s-%d" % (rtt, loss, inp, t, rnd + 1)
                            r = run_one(ctx, t, src, meta, cap, tag)
                            r.update(rtt=rtt, loss=loss, input=inp, input_label=input_label(inp, meta), tool=t,
                                     round=rnd + 1, rate_mbit=rate, cap_s=cap)
                            r.pop("log", None)
                            results.append(r)
                            with open(jsonl, "a") as f:
                                f.write(json.dumps(r) + "\n")
                            state = "capped" if r["capped"] else ("ok" if r["ok"] else "FAILED " + r["error"])
                            log("  %-7s %-14s round %d: %s, %.1f s, %.1f MB/s%s, CPU %s s/s, tcp %s" % (
                                t, inp, rnd + 1, state, r.get("secs") or 0, r.get("mbps") or 0,
                                " (transfer alone %.1f s, %.1f MB/s)" % (r["transfer_s"], r["transfer_mbps"])
                                if r.get("transfer_mbps") else "",
                                "%.2f" % r["cpu_per_s"] if r.get("cpu_per_s") is not None else "–",
                                ",".join("%s×%d" % kv for kv in sorted(r.get("tcp", {}).items())) or "?"))
                            if r.get("log_tail"):
                                log("    program log tail:\n" + r["log_tail"])
                            time.sleep(1)
            finally:
                server.stop()
                leave_client_ns()
                path.down()
    finally:
        TRACK.end_all()
        if server is not None:
            leave_client_ns()
            server.remove()
        path.down()
        shutil.rmtree(work, ignore_errors=True)
        elapsed = time.time() - t_start
        log("ran %d min %02d s; work folder removed, path down" % (elapsed // 60, elapsed % 60))
    if not results:
        return
    cmd = " ".join("%s=\"%s\"" % (k, v) for k, v in sorted(E.items()) if k.startswith("BENCH_")) + " bench/netpath.sh"
    date = datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M UTC")
    text = ["Written by `bench/netpath.sh` on %s; the run took %d min." % (date, elapsed // 60), "",
            "    " + cmd.strip(), "", machine(program_from),
            "- Path: `/work/shared/tools/netpath.sh up RTT %d LOSS` (CUBIC on the route; the program asks for BBR "
            "on its own sockets unless `tcp_bbr` is false), OpenSSH sshd with `ForceCommand internal-sftp` in the "
            "server namespace for every client; cap %g s per run, %d round(s)%s." % (
                rate, cap, repeat, "" if repeat_peers_1 == repeat else
                ", sftp and rclone %d at 1 %% loss" % repeat_peers_1), ""]
    text.append(tables(results, tools))
    tcp = {}
    for r in results:
        for alg, n in r.get("tcp", {}).items():
            tcp.setdefault(r["tool"], {}).setdefault(alg, 0)
            tcp[r["tool"]][alg] += 1
    text.append("Congestion control seen on the clients' connections (`ss -ti`, once per run, a few seconds in): " +
                "; ".join("%s: %s" % (t, ", ".join("%s in %d run(s)" % kv for kv in a.items())) for t, a in tcp.items())
                + ".\n")
    text.append("\n".join("- " + n for n in notes) + "\n")
    fails = [r for r in results if not r["ok"] and not r["capped"]]
    if fails:
        text.append("Failed runs:\n\n" + "\n".join("- RTT %g / loss %g / %s / %s round %d: %s" % (
            r["rtt"], r["loss"], r["input"], r["tool"], r["round"], r["error"]) for r in fails) + "\n")
    md = "\n".join(text)
    with open(out_path, "w") as f:
        f.write(md)
    print(md)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--table"]:
        # The tables again from the per-run lines a run wrote (BENCH_JSON), with no measuring.
        runs = [json.loads(line) for a in sys.argv[2:] for line in open(a) if line.strip()]
        print(tables(runs, list(dict.fromkeys(r["tool"] for r in runs))))
    else:
        main()
