#!/usr/bin/python3
"""Runs the benchmark matrix that bench/run.sh has prepared.

run.sh builds the program, makes the inputs, starts sshd (and the bundled
delivery server for a sanity run) and passes everything through BENCH_*
variables. This script starts wanem per condition, runs every tool on every
input with interleaved repeats, checks what arrived on the server, prints one
table per condition and input, and writes the results file.

Figures: MB = 10^6 bytes. The program's time runs from the moment its job
turns "uploading" to the moment it turns "verifying" (state view polled every
100 ms, or BENCH_POLL_MS; each edge is placed halfway between the two polls
around it, so a figure is known to about half a poll). The
other clients' time is their wall time from start to exit, connection set-up
included. CPU is user + system time of the client and its children, taken
from wait4() at exit; peak RSS is wait4()'s maxrss, and for the program also
VmHWM read just before it is told to quit.
"""

import datetime
import glob
import json
import os
import platform
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from benchlib import kill_tree, queued_program, reap

E = os.environ
WORK = E["BENCH_WORK"]
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PIDS = os.path.join(WORK, "pids")
MB = 1e6
GIB = float(1 << 30)

ALL_TOOLS = ["prog1", "prog4", "prog16", "sftp", "rclone", "lftp"]
# The Windows program under Wine (BENCH_WINDOWS_PROGRAM), asked for by name only.
WINE_TOOLS = ["winprog1", "winprog4", "winprog16"]
TOOL_LABEL = {
    "prog1": "program 1 stream",
    "prog4": "program 4 streams",
    "prog16": "program 16 streams",
    "winprog1": "Windows program 1 stream (Wine)",
    "winprog4": "Windows program 4 streams (Wine)",
    "winprog16": "Windows program 16 streams (Wine)",
    "sftp": "OpenSSH sftp put",
    "rclone": "rclone copy",
    "lftp": "lftp put / mirror -R",
}
INPUT_DIRS = {
    "big": "big.bin",
    "dcp": "BenchFilm_FTR_F_IT-XX_51_2K_20260101_SMPTE_OV",
    "seq": "BenchSeq_0001",
}


def log(msg):
    print(msg, flush=True)


def track(pid):
    with open(PIDS, "a") as f:
        f.write("%d\n" % pid)


def env_list(name, default):
    v = E.get(name, "").split()
    return v or default


def env_num(name, default):
    v = E.get(name, "")
    return float(v) if v else default


# How often the program's state view is polled while it delivers: every
# 100 ms by default, finer to tell apart changes of a round trip or two.
POLL = env_num("BENCH_POLL_MS", 100) / 1000


# --- conditions -------------------------------------------------------------

def parse_condition(name):
    """direct, or rttN (1000 Mbit/s cap), rttNnocap, rttNcapM (M Mbit/s)."""
    if name == "direct":
        return None
    m = re.fullmatch(r"rtt(\d+(?:\.\d+)?)(nocap|cap(\d+))?", name)
    if not m:
        sys.exit("bench: unknown condition %r (direct, rtt50, rtt50nocap, rtt50cap100)" % name)
    rtt = float(m.group(1))
    if m.group(2) == "nocap":
        rate = None
    elif m.group(3):
        rate = int(m.group(3))
    else:
        rate = 1000
    return rtt, rate


def describe_condition(name):
    c = parse_condition(name)
    if c is None:
        return "direct loopback, no wanem"
    rtt, rate = c
    return "wanem RTT %g ms, %s" % (rtt, "no rate cap" if rate is None else "%d Mbit/s" % rate)


def free_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


class Wanem:
    def __init__(self, rtt, rate, target_port):
        self.port = free_port()
        self.errpath = os.path.join(WORK, "wanem-%d.err" % self.port)
        cmd = [E["BENCH_WANEM"], "--listen", "127.0.0.1:%d" % self.port,
               "--to", "127.0.0.1:%d" % target_port, "--rtt-ms", "%g" % rtt]
        if rate is not None:
            cmd += ["--rate-mbit", str(rate)]
        # Real-time priority keeps its timers on time while ssh and sshd load
        # both CPUs; fall back to normal priority where that is refused.
        if shutil.which("chrt") and subprocess.call(["chrt", "-f", "10", "true"], stderr=subprocess.DEVNULL) == 0:
            cmd = ["chrt", "-f", "10"] + cmd
        self.err = open(self.errpath, "w")
        self.proc = subprocess.Popen(cmd, stdout=self.err, stderr=self.err)
        track(self.proc.pid)
        deadline = time.time() + 10
        while time.time() < deadline:
            if "listening on" in open(self.errpath).read():
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        sys.exit("bench: wanem did not start: " + open(self.errpath).read())

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.err.close()
        text = open(self.errpath).read()
        lines = [l.split(": ", 1)[-1] for l in text.splitlines() if "listening on" not in l]
        return "; ".join(l.strip() for l in lines if l.strip())


# --- inputs -----------------------------------------------------------------

def inventory(path):
    """(number of files, total bytes) of a file or a folder tree."""
    if os.path.isfile(path):
        return 1, os.path.getsize(path)
    n = b = 0
    for root, _, files in os.walk(path):
        for f in files:
            n += 1
            b += os.path.getsize(os.path.join(root, f))
    return n, b


def arrived(dest):
    """Files and bytes under a run's destination, the program's own files left out."""
    n = b = 0
    for root, _, files in os.walk(dest):
        for f in files:
            if f in ("_marlivo_manifest.json", "_marlivo_report.json"):
                continue
            try:
                b += os.path.getsize(os.path.join(root, f))
                n += 1
            except OSError:
                pass
    return n, b


# --- processes --------------------------------------------------------------

def proc_status(pid, key):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


# --- the program ------------------------------------------------------------

WINE = "/usr/lib/wine/wine64"


def wine_path(p):
    return "Z:" + p.replace("/", "\\")


def wine_prefix():
    """One Wine prefix for every run of the Windows program, made once."""
    prefix = os.path.join(WORK, "wine-prefix")
    if not os.path.isdir(prefix):
        os.makedirs(prefix)
        subprocess.run([WINE, "wineboot", "--init"], env=dict(E, WINEPREFIX=prefix, WINEDEBUG="-all"),
                       capture_output=True, timeout=300)
    return prefix


def run_program(streams, src, port, fingerprint, user, password, remote_base, timeout, keep_until_final=False,
                wine=False):
    """One delivery by the program (the Windows one under Wine when asked).
    Returns a result dict."""
    home = tempfile.mkdtemp(prefix="home-", dir=os.path.join(WORK, "homes"))
    cfgpath = os.path.join(home, "config.json")
    with open(cfgpath, "w") as f:
        json.dump({"host": "127.0.0.1", "port": port, "host_key_sha256": [fingerprint],
                   "streams_per_file": streams, "chunk_mb": int(env_num("BENCH_CHUNK_MB", 8)),
                   "remote_base": remote_base}, f)
    env = dict(E)
    env.pop("XDG_CONFIG_HOME", None)
    env["HOME"] = home
    env["MARLIVO_UPLOADER_CONFIG"] = cfgpath
    err = open(os.path.join(home, "stderr"), "w")
    res = {"ok": False, "timed_out": False, "error": ""}
    t0 = time.time()
    cmd = [E["BENCH_PROGRAM"], "-no-browser", src]
    if wine:
        # The Wine process is the program itself (wait4 counts its CPU);
        # wineserver's share is not counted.
        env.update(WINEPREFIX=wine_prefix(), WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=",
                   MARLIVO_UPLOADER_CONFIG=wine_path(cfgpath))
        cmd = [WINE, wine_path(E["BENCH_WINDOWS_PROGRAM"]), "-no-browser", wine_path(src)]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=err, env=env, start_new_session=True)
    track(proc.pid)
    ru = None
    samples = []  # (time, sent, VmRSS KiB, status, current, phase)
    try:
        # The command-line path is scanned first; sign in once it is queued.
        api, job = queued_program(proc, 600)
        total = job["total"]

        t_login = time.time()
        api.call("POST", "/api/login", {"username": user, "password": password})
        t_login_done = time.time()
        res["login_s"] = t_login_done - t_login

        before = t_login_done   # time of the last poll that did not show the new status
        t_up = t_end = None
        final = None
        next_poll = time.time()
        while True:
            now = time.time()
            if next_poll > now:
                time.sleep(next_poll - now)
            next_poll += POLL
            t = time.time()
            st = api.call("GET", "/api/state")
            job = st["jobs"][0]
            status = job["status"]
            samples.append((t, job["sent"], proc_status(proc.pid, "VmRSS"), status, job.get("current", ""),
                            job.get("phase", "")))
            if t_up is None:
                if status == "uploading":
                    t_up = (before + t) / 2
                elif status in ("verifying", "ok", "warning", "error"):
                    t_up = before   # went through "uploading" between two polls
            if t_up is not None and t_end is None and status in ("verifying", "ok", "warning", "error"):
                t_end = (before + t) / 2
                if not keep_until_final:
                    break
            if t_end is not None and status in ("ok", "warning", "error"):
                final = status
                res["final_s"] = t - t_login
                break
            if status in ("failed", "cancelled"):
                raise RuntimeError("job %s: %s" % (status, job["message"]))
            if t_up is not None and t_end is None and t - t_up > timeout:
                res["timed_out"] = True
                t_end = t
                break
            if t_end is not None and t - t_end > timeout:
                raise RuntimeError("no final report within %d s" % timeout)
            before = t
        # As a user waits: from the sign-in request to "verifying".
        res["secs"] = t_end - t_login
        res["upload_s"] = t_end - t_up
        res["t_up"] = t_up
        res["total"] = total
        res["final"] = final
        res["hwm_kib"] = proc_status(proc.pid, "VmHWM")
        res["ok"] = not res["timed_out"]
        try:
            api.call("POST", "/api/quit", {}, timeout=5)
        except Exception:
            pass
        ru, timed_out = reap(proc, time.time() + 15)
        if timed_out:
            res["error"] = "did not end within 15 s of the quit request"
            ru = kill_tree(proc)
    except Exception as e:  # noqa: BLE001 - any failure is one failed run
        res["ok"] = False
        res["error"] = str(e)
        ru = kill_tree(proc)
    finally:
        err.close()
        if proc.stdout:
            proc.stdout.close()
    res["wall_s"] = time.time() - t0
    if ru is not None:
        res["cpu_s"] = ru.ru_utime + ru.ru_stime
        res["maxrss_kib"] = ru.ru_maxrss
    res["samples"] = samples
    res["log"] = os.path.join(home, ".config", "MarlivoUploader", "uploader.log")
    if wine:
        logs = glob.glob(os.path.join(WORK, "wine-prefix", "drive_c", "users", "*", "AppData", "Roaming",
                                      "MarlivoUploader", "uploader.log"))
        res["log"] = logs[0] if logs else res["log"]
    return res


def sample_summary(res):
    """Per-second rates and memory over one program run, for the notes."""
    s = [x for x in res.get("samples", []) if x[3] == "uploading"]
    if len(s) < 3:
        return None
    t0 = s[0][0]
    windows = []
    i = 0
    while True:
        # one-second windows from the first to the last sample
        w_start = t0 + len(windows)
        w_end = w_start + 1.0
        a = next((x for x in s if x[0] >= w_start), None)
        b = next((x for x in s if x[0] >= w_end), None)
        if a is None or b is None:
            break
        windows.append((b[1] - a[1]) / (b[0] - a[0]))
        i += 1
    rss = [x[2] for x in s if x[2]]
    first = next((x for x in res["samples"] if x[1] > 0), None)
    t_up = res.get("t_up")
    # seconds spent in each phase while uploading, and on each file when there are few
    phases, per_file = {}, {}
    for a, b in zip(s, s[1:]):
        phases[a[5]] = phases.get(a[5], 0) + b[0] - a[0]
        per_file[a[4]] = per_file.get(a[4], 0) + b[0] - a[0]
    out = {"first_byte_s": (first[0] - t_up) if first and t_up else None,
           "phases": phases, "per_file": per_file if len(per_file) <= 12 else None,
           "rss_first_mib": rss[0] / 1024 if rss else None, "rss_max_mib": max(rss) / 1024 if rss else None}
    if len(windows) >= 3:
        inner = windows[1:-1] if len(windows) > 4 else windows
        out.update(win_min=min(inner) / MB, win_med=statistics.median(inner) / MB, win_max=max(inner) / MB,
                   win_first=windows[0] / MB, win_last=windows[-1] / MB, windows=len(windows))
        # slowest stretch: the lowest window, and where in the run it fell
        k = min(range(len(inner)), key=lambda j: inner[j])
        out["win_min_at_s"] = k + (1 if inner is not windows else 0)
    # bytes in the first and the last 20 % of the run's time
    dur = s[-1][0] - t0
    if dur > 5:
        def rate_between(ta, tb):
            a = next(x for x in s if x[0] >= ta)
            b = [x for x in s if x[0] <= tb][-1]
            return (b[1] - a[1]) / max(b[0] - a[0], 1e-9) / MB
        out["rate_first20"] = rate_between(t0, t0 + dur * 0.2)
        out["rate_last20"] = rate_between(t0 + dur * 0.8, t0 + dur)
    return out


# --- other clients ----------------------------------------------------------

def peer_command(tool, src, dest, inp, port):
    key, user = E["BENCH_SSH_KEY"], E["BENCH_SSH_USER"]
    name = os.path.basename(src)
    is_dir = os.path.isdir(src)
    ssh_opts = ["-F", "/dev/null", "-i", key, "-o", "IdentitiesOnly=yes", "-o", "StrictHostKeyChecking=no",
                "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR"]
    if tool == "sftp":
        batch = os.path.join(WORK, "sftp.batch")
        with open(batch, "w") as f:
            if is_dir:
                f.write('put -r "%s" "%s/%s"\n' % (src, dest, name))
            else:
                f.write('put "%s" "%s/%s"\n' % (src, dest, name))
        return ["sftp", "-b", batch, "-P", str(port)] + ssh_opts + ["%s@127.0.0.1" % user]
    if tool == "rclone":
        cmd = ["rclone", "copy", src, ":sftp:" + (dest + "/" + name if is_dir else dest),
               "--config", os.path.join(WORK, "rclone.conf"),
               "--sftp-host", "127.0.0.1", "--sftp-port", str(port), "--sftp-user", user,
               "--sftp-key-file", key,
               # SFTP only, as the delivery server: no remote shell for hashes.
               "--sftp-shell-type", "none", "--sftp-disable-hashcheck",
               "--retries", "1", "-q"]
        if inp == "seq":
            cmd += ["--transfers", E.get("BENCH_RCLONE_SEQ_TRANSFERS", "8")]
        return cmd
    if tool == "lftp":
        script = os.path.join(WORK, "lftp.cmds")
        with open(script, "w") as f:
            f.write('set sftp:connect-program "ssh -a -x %s"\n' % " ".join(ssh_opts))
            f.write("set cmd:fail-exit yes\nset net:max-retries 2\nset net:reconnect-interval-base 1\n")
            f.write("open -u %s, -p %d sftp://127.0.0.1\n" % (user, port))
            if is_dir:
                f.write('mirror -R "%s" "%s/%s"\n' % (src, dest, name))
            else:
                f.write('put "%s" -o "%s/%s"\n' % (src, dest, name))
        return ["lftp", "-f", script]
    raise ValueError(tool)


def run_peer(tool, src, dest, inp, port, timeout):
    cmd = peer_command(tool, src, dest, inp, port)
    env = dict(E)
    env["HOME"] = os.path.join(WORK, "peer-home")
    out = open(os.path.join(WORK, "peer.out"), "w")
    res = {"ok": False, "timed_out": False, "error": ""}
    t0 = time.time()
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, env=env,
                            start_new_session=True)
    track(proc.pid)
    ru, timed_out = reap(proc, t0 + timeout)
    t1 = time.time()
    if timed_out:
        ru = kill_tree(proc)
        res["timed_out"] = True
    out.close()
    res["secs"] = t1 - t0
    res["wall_s"] = t1 - t0
    if ru is not None:
        res["cpu_s"] = ru.ru_utime + ru.ru_stime
        res["maxrss_kib"] = ru.ru_maxrss
    if not timed_out:
        if proc.returncode != 0:
            res["error"] = "exit %d: %s" % (proc.returncode, open(os.path.join(WORK, "peer.out")).read()[-400:].strip())
        else:
            res["ok"] = True
    return res


# --- one run ----------------------------------------------------------------

def run_one(tool, inp, src, want, port, timeout, tag):
    n_want, b_want = want
    dest = os.path.join(E["BENCH_SSH_HOME"], "dest", tag)
    os.makedirs(dest)
    shutil.chown(dest, E["BENCH_SSH_USER"], E["BENCH_SSH_USER"])
    if tool.startswith(("prog", "winprog")):
        wine = tool.startswith("winprog")
        res = run_program(int(tool[7:] if wine else tool[4:]), src, port, E["BENCH_SSHD_FP"], E["BENCH_SSH_USER"],
                          E["BENCH_SSH_PASS"], dest, timeout, wine=wine)
    else:
        res = run_peer(tool, src, dest, inp, port, timeout)
    n, b = arrived(dest)
    res["files_done"], res["bytes_done"] = n, b
    if res["ok"] and (n, b) != (n_want, b_want):
        res["ok"] = False
        res["error"] = "incomplete on the server: %d/%d files, %d/%d bytes" % (n, n_want, b, b_want)
    if res.get("error") and not res["ok"] and "prog" in tool and os.path.exists(res.get("log", "")):
        res["log_tail"] = open(res["log"], errors="replace").read()[-1500:]
    keep = E.get("BENCH_KEEP_LOGS")
    if keep and "prog" in tool and os.path.exists(res.get("log", "")):
        os.makedirs(keep, exist_ok=True)
        shutil.copy(res["log"], os.path.join(keep, tag + ".log"))
        home_err = os.path.join(res["log"].split("/.config/")[0], "stderr")
        if os.path.exists(home_err):
            shutil.copy(home_err, os.path.join(keep, tag + ".stderr"))
    shutil.rmtree(dest, ignore_errors=True)
    return res


# --- tables -----------------------------------------------------------------

def fmt(x, spec="%.1f"):
    return "–" if x is None else spec % x


def summarize(runs, total_bytes, timeout):
    """Median over the repeats; a run that failed or timed out counts as slower than any finished one."""
    if not runs:
        return None
    times = [r["secs"] if r["ok"] else float("inf") for r in runs]
    med = statistics.median(times)
    s = {"runs": runs, "secs": med if med != float("inf") else None}
    s["mbps"] = total_bytes / med / MB if s["secs"] else None
    # when the median did not finish: the furthest run that was stopped by the time-out
    cut = [r for r in runs if r.get("timed_out") and r.get("secs")]
    s["cut_run"] = max(cut, key=lambda r: r["bytes_done"] / r["secs"]) if cut else None
    cpus = [r["cpu_s"] / (r["bytes_done"] / GIB) for r in runs if r.get("cpu_s") is not None and r["bytes_done"]]
    s["cpu_per_gib"] = statistics.median(cpus) if cpus else None
    rss = [(r.get("hwm_kib") or r.get("maxrss_kib")) for r in runs]
    rss = [x for x in rss if x]
    s["rss_mib"] = max(rss) / 1024 if rss else None
    return s


def cell_speed(s):
    if s is None:
        return "–"
    if s["mbps"] is not None:
        return "%.1f" % s["mbps"]
    r = s["cut_run"]
    if r is not None:
        return "> %d s (%.2f)" % (r["secs"], r["bytes_done"] / r["secs"] / MB)
    return "fail"


def rate_of(s):
    """MB/s of a summary, or the rate reached before the time-out (second value True)."""
    if s is None:
        return None, False
    if s["mbps"]:
        return s["mbps"], False
    r = s.get("cut_run")
    if r is not None and r["secs"]:
        return r["bytes_done"] / r["secs"] / MB, True
    return None, False


def ratio_text(a, b):
    """a / b; marked "≈" when either side is only the rate reached before a time-out."""
    (ra, ca), (rb, cb) = rate_of(a), rate_of(b)
    if not ra or not rb:
        return "–"
    return ("≈%.2f" if ca or cb else "%.2f") % (ra / rb)


def run_cell(r, total):
    if r["ok"]:
        return "%.1f" % (total / r["secs"] / MB)
    if r.get("timed_out"):
        return ">%ds" % r["secs"]
    return "fail"


def case_table(cond, inp, stats, tools, total, nfiles):
    sftp = stats.get("sftp")
    lines = ["| client | MB/s (median) | runs, MB/s | s (median) | CPU s/GiB | peak RSS MiB | × sftp |",
             "|---|---:|---|---:|---:|---:|---:|"]
    for t in tools:
        s = stats.get(t)
        if s is None:
            continue
        ratio = ratio_text(s, sftp)
        lines.append("| %s | %s | %s | %s | %s | %s | %s |" % (
            TOOL_LABEL[t], cell_speed(s), " ".join(run_cell(r, total) for r in s["runs"]),
            fmt(s["secs"], "%.2f") if s["secs"] else ("> %d" % s["cut_run"]["secs"] if s["cut_run"] else "–"),
            fmt(s["cpu_per_gib"], "%.2f"), fmt(s["rss_mib"], "%.0f"), ratio))
    head = "### %s — %s (%d files, %.1f MB)\n\n" % (inp, describe_condition(cond), nfiles, total / MB)
    return head + "\n".join(lines) + "\n"


def summary_tables(cases, inputs_meta):
    out = []
    for inp in dict.fromkeys(c[1] for c in cases):
        rows = [(cond, st) for (cond, i), st in cases.items() if i == inp]
        tools = [t for t in ALL_TOOLS + WINE_TOOLS if any(t in st for _, st in rows)]
        n, b = inputs_meta[inp]
        out.append("### %s (%d files, %.1f MB): MB/s, median of the repeats\n" % (inp, n, b / MB))
        out.append("| condition | " + " | ".join(TOOL_LABEL[t] for t in tools) + " | program 4 / sftp |")
        out.append("|---|" + "---:|" * (len(tools) + 1))
        for cond, st in rows:
            p4, sf = st.get("prog4"), st.get("sftp")
            ratio = ratio_text(p4, sf)
            out.append("| %s | " % cond + " | ".join(cell_speed(st.get(t)) for t in tools) + " | %s |" % ratio)
        out.append("")
        out.append("CPU s/GiB (client, children included) and peak RSS MiB:\n")
        out.append("| condition | " + " | ".join(TOOL_LABEL[t] for t in tools) + " |")
        out.append("|---|" + "---:|" * len(tools))
        for cond, st in rows:
            cells = []
            for t in tools:
                s = st.get(t)
                cells.append("–" if s is None else "%s / %s" % (fmt(s["cpu_per_gib"], "%.2f"), fmt(s["rss_mib"], "%.0f")))
            out.append("| %s | " % cond + " | ".join(cells) + " |")
        out.append("")
    return "\n".join(out)


# --- machine ------------------------------------------------------------------

def sh(cmd, strip=True):
    try:
        out = subprocess.run(cmd, shell=True, capture_output=True, text=True, timeout=20).stdout
        return out.strip() if strip else out
    except Exception:  # noqa: BLE001
        return ""


def machine():
    model = sh("grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-").strip()
    flags = sh("grep -m1 '^flags' /proc/cpuinfo")
    feats = [f for f in ("sha_ni", "aes", "avx2", "avx512f") if re.search(r"\b%s\b" % f, flags)]
    mem = sh("grep MemTotal /proc/meminfo | awk '{printf \"%.1f GiB\", $2/1048576}'")
    pk = sh("dpkg-query -W -f='${Package} ${Version}\\n' openssh-server openssh-client rclone lftp libssh-4 2>/dev/null")
    lines = [
        "- CPU: %s, %s logical CPUs (`nproc`), flags %s; memory %s" % (model, os.cpu_count(), ", ".join(feats), mem),
        "- Kernel: %s (%s)" % (platform.release(), platform.machine()),
        "- Packages: " + "; ".join(pk.splitlines()),
        "- Program: %s; the run used a copy of it" % (
            E.get("BENCH_BUILT_FROM", "?")),
    ]
    return "\n".join(lines)


# --- main ---------------------------------------------------------------------

def main():
    os.makedirs(os.path.join(WORK, "homes"), exist_ok=True)
    os.makedirs(os.path.join(WORK, "peer-home"), exist_ok=True)
    open(os.path.join(WORK, "rclone.conf"), "w").close()
    repeat = int(env_num("BENCH_REPEAT", 3))
    date = datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z")
    notes = []

    sanity = None
    if E.get("BENCH_SANITY") == "1" and E.get("BENCH_DELIVERY_PORT"):
        src = os.path.join(WORK, "in", "sanity.bin")
        log("sanity: 64 MiB to the bundled delivery server, program 4 streams, until its report")
        r = run_program(4, src, int(E["BENCH_DELIVERY_PORT"]), E["BENCH_DELIVERY_FP"], "bench", "bench-pass", "/",
                        120, keep_until_final=True)
        if r["ok"]:
            sanity = ("64 MiB file, program at 4 streams, bundled delivery server (Python), direct loopback: "
                      "%.1f MB/s sign-in request → verifying; server report \"%s\" %.1f s after sign-in." % (
                          os.path.getsize(src) / r["secs"] / MB, r["final"], r.get("final_s", 0)))
        else:
            sanity = "FAILED: %s" % r["error"]
        log("sanity: " + sanity)

    if not E.get("BENCH_SSHD_PORT"):
        log("bench: no sshd (not root), nothing more to measure")
        return
    sshd_port = int(E["BENCH_SSHD_PORT"])

    conditions = env_list("BENCH_CONDITIONS", ["direct"])
    inputs = env_list("BENCH_INPUTS", ["big"])
    if E.get("BENCH_CASES"):
        plan = [tuple(c.split("/", 1)) for c in E["BENCH_CASES"].split()]
    else:
        plan = [(c, i) for c in conditions for i in inputs]
    for c, i in plan:
        parse_condition(c)
        if i not in INPUT_DIRS:
            sys.exit("bench: unknown input %r (big, dcp, seq)" % i)

    inputs_meta = {}
    for i in dict.fromkeys(i for _, i in plan):
        inputs_meta[i] = inventory(os.path.join(WORK, "in", INPUT_DIRS[i]))

    cases = {}
    printed = []
    wanem_notes = []
    for cond in dict.fromkeys(c for c, _ in plan):
        spec = parse_condition(cond)
        wan = None
        port = sshd_port
        if spec is not None:
            wan = Wanem(spec[0], spec[1], sshd_port)
            port = wan.port
        try:
            for (c, inp) in plan:
                if c != cond:
                    continue
                src = os.path.join(WORK, "in", INPUT_DIRS[inp])
                nfiles, total = inputs_meta[inp]
                tools = env_list("BENCH_TOOLS_" + inp.upper(), env_list("BENCH_TOOLS", ALL_TOOLS))
                for t in tools:
                    if t not in ALL_TOOLS + WINE_TOOLS:
                        sys.exit("bench: unknown tool %r (%s)" % (t, " ".join(ALL_TOOLS + WINE_TOOLS)))
                timeout = env_num("BENCH_TIMEOUT_" + inp.upper(), env_num("BENCH_TIMEOUT", 1800))
                load = open("/proc/loadavg").read().split()[:3]
                log("== %s / %s: %d files, %.1f MB; %s; load %s" % (
                    cond, inp, nfiles, total / MB, describe_condition(cond), " ".join(load)))
                runs = {t: [] for t in tools}
                rounds = int(env_num("BENCH_REPEAT_" + inp.upper(), repeat))
                for rep in range(rounds):
                    # interleaved: every client once per round, the order rotated each round
                    order = tools[rep % len(tools):] + tools[:rep % len(tools)]
                    for t in order:
                        tag = "%s-%s-%s-%d" % (cond, inp, t, rep + 1)
                        r = run_one(t, inp, src, (nfiles, total), port, timeout, tag)
                        runs[t].append(r)
                        extra = ""
                        if r.get("login_s") is not None:
                            extra = ", sign-in %.2f s" % r["login_s"]
                        if r.get("hwm_kib"):
                            extra += ", VmHWM %.0f MiB" % (r["hwm_kib"] / 1024)
                        state = "ok" if r["ok"] else ("TIMED OUT" if r["timed_out"] else "FAILED " + r["error"])
                        log("  %-6s round %d: %s %.2f s = %.1f MB/s, CPU %s s%s" % (
                            t, rep + 1, state, r["secs"] if r.get("secs") else 0,
                            (r["bytes_done"] / r["secs"] / MB) if r.get("secs") else 0,
                            fmt(r.get("cpu_s"), "%.2f"), extra))
                        if r.get("log_tail"):
                            log("    program log tail:\n" + r["log_tail"])
                        time.sleep(1)
                stats = {t: summarize(runs[t], total, timeout) for t in tools}
                cases[(cond, inp)] = stats
                table = case_table(cond, inp, stats, tools, total, nfiles)
                log("")
                log(table)
                printed.append(table + "\nLoad average when the case started: %s.\n" % " ".join(load))
                for t in tools:
                    if t.startswith("prog"):
                        for k, r in enumerate(runs[t]):
                            sm = sample_summary(r)
                            if sm and sm.get("windows"):
                                notes.append(
                                    "%s/%s %s round %d: 1-s windows %d, MB/s min %.1f (at %d s) / median %.1f / max %.1f, "
                                    "first %.1f, last %.1f%s; first byte counted %.1f s after \"uploading\"; "
                                    "RSS %.0f → max %.0f MiB; sign-in %.2f s, uploading → verifying %.2f s" % (
                                        cond, inp, t, k + 1, sm["windows"], sm["win_min"], sm["win_min_at_s"],
                                        sm["win_med"], sm["win_max"], sm["win_first"], sm["win_last"],
                                        ("; first/last 20 %% of the time %.1f / %.1f MB/s" % (
                                            sm["rate_first20"], sm["rate_last20"])) if "rate_first20" in sm else "",
                                        sm["first_byte_s"] or 0, sm["rss_first_mib"] or 0, sm["rss_max_mib"] or 0,
                                        r.get("login_s") or 0, r.get("upload_s") or 0)
                                    + "; phases " + ", ".join('"%s" %.1f s' % (k or "-", v) for k, v in sm["phases"].items())
                                    + ("; per file " + ", ".join("%s %.1f s" % (k or "-", v) for k, v in sm["per_file"].items())
                                       if sm["per_file"] else ""))
                    for k, r in enumerate(runs[t]):
                        if not r["ok"]:
                            notes.append("%s/%s %s round %d: %s after %.0f s, %d/%d files and %.1f/%.1f MB on the server%s" % (
                                cond, inp, t, k + 1, "timed out" if r["timed_out"] else "failed (%s)" % r["error"],
                                r.get("secs") or 0, r["files_done"], nfiles, r["bytes_done"] / MB, total / MB,
                                " (%.2f MB/s, %.1f files/s)" % (r["bytes_done"] / r["secs"] / MB,
                                                                 r["files_done"] / r["secs"]) if r.get("secs") else ""))
                # written after every case, so that an interrupted run keeps what it measured
                write_results(date, time.time() - float(E.get("BENCH_T_START", time.time())), printed, cases,
                              inputs_meta, notes, wanem_notes, sanity, repeat, partial=True)
        finally:
            if wan is not None:
                stats_text = wan.stop()
                if stats_text:
                    wanem_notes.append("%s: %s" % (cond, stats_text))

    elapsed = time.time() - float(E.get("BENCH_T_START", time.time()))
    log("bench: measured in %.0f s" % elapsed)
    write_results(date, elapsed, printed, cases, inputs_meta, notes, wanem_notes, sanity, repeat)


def write_results(date, elapsed, printed, cases, inputs_meta, notes, wanem_notes, sanity, repeat, partial=False):
    path = E.get("BENCH_RESULTS")
    if not path or path == "none":
        return
    out = ["# Benchmark results", ""]
    if partial:
        out.append("**Incomplete: the run was still going (or was stopped) after the cases below.**\n")
    out.append("Written by `bench/run.sh` on %s; the run took %d min %02d s (build, inputs and servers included)." % (
        date, elapsed // 60, elapsed % 60))
    out.append("")
    out.append("Command:\n\n    %s\n" % E.get("BENCH_COMMAND", "bench/run.sh"))
    out.append("Settings in force: inputs big = %s MiB, dcp = 3 reels of %s MiB picture + 1/8 of that sound, "
               "seq = %s files of %s KiB; %d round(s); time-out %s s per run%s." % (
                   E.get("BENCH_SIZE_MB"), E.get("BENCH_DCP_REEL_MB"), E.get("BENCH_SEQ_FILES"), E.get("BENCH_SEQ_KB"),
                   repeat, E.get("BENCH_TIMEOUT", "1800"),
                   "".join(", %s = %s" % (k, v) for k, v in sorted(E.items())
                           if k.startswith(("BENCH_TIMEOUT_", "BENCH_TOOLS", "BENCH_REPEAT_")))))
    out.append("")
    out.append("## Machine\n")
    out.append(machine())
    out.append("- The machine was shared: other builds and test suites ran on the same 2 CPUs during the "
               "measurements, so single runs can be slow for reasons of their own. The repeats are interleaved "
               "(one run of every client per round, order rotated) and the figures are medians; compare "
               "clients within one table rather than across runs of the script.")
    out.append("")
    out.append("## Method\n")
    out.append(
        "- Server: a throwaway OpenSSH sshd on 127.0.0.1 (`ForceCommand internal-sftp`, `UsePAM no`, "
        "`MaxStartups 100`), one throwaway account; the program signs in with its password, the other "
        "clients with an ed25519 key. The files land on the local disk and are deleted after each run.\n"
        "- Conditions: `direct` is plain loopback; `rttN` puts wanem (at `chrt -f 10`) between client and "
        "sshd with N ms round-trip time and a 1000 Mbit/s cap shared by all connections; `rttNnocap` "
        "without the cap.\n"
        "- MB/s = input bytes / seconds, MB = 10^6 bytes. The program: from the sign-in request (the job "
        "already queued and scanned) to the job turning \"verifying\" in its state view (polled every "
        + "%g" % (POLL * 1000) + " ms), as a user waits: its sign-in, the further streams' connections and the manifest are "
        "inside. The other clients: wall time from start to exit, their one connection set-up included.\n"
        "- Clients as run: `sftp -b` with `put` (`put -r` for folders); `rclone copy` with the sftp backend "
        "on the command line, `--sftp-shell-type none --sftp-disable-hashcheck` (an SFTP-only server has "
        "no shell for remote hashes), `--retries 1`, default `--transfers 4`, and `--transfers 8` for the "
        "image sequence; `lftp` with `put` / `mirror -R` over `sftp://`, connect program "
        "`ssh -a -x -i KEY`, default settings otherwise. Each checks nothing beyond what it does by "
        "default; the script itself checks after every run that every file arrived with its full size.\n"
        "- CPU s/GiB: user + system seconds of the client (children such as `ssh` included) from wait4() "
        "at exit, per GiB of input. The program also hashes every byte with SHA-256 and serves its page; "
        "those are in its figure.\n"
        "- Peak RSS: the program's VmHWM just before quitting; the others' maxrss from wait4().\n"
        "- A run that passes the time-out is stopped and shown as \"> N s\", with the rate it had reached "
        "in brackets (MB/s over the bytes found on the server).\n")
    if sanity:
        out.append("Sanity run against the bundled delivery server: %s\n" % sanity)
    out.append("## Summary\n")
    out.append(summary_tables(cases, inputs_meta))
    out.append("## Each condition and input\n")
    out.extend(printed)
    if notes:
        out.append("## Run details\n")
        out.append("Per program run: the rate in one-second windows of its state view's \"sent\" counter "
                   "(first and last window included in first/last only), the resident memory while "
                   "uploading, the sign-in time (inside the timed figure) and the time from \"uploading\" to "
                   "\"verifying\". Runs that failed or timed "
                   "out are listed with what had arrived.\n")
        out.extend("- " + n for n in notes)
        out.append("")
    if wanem_notes:
        out.append("## wanem's own report per condition\n")
        out.extend("- " + n for n in wanem_notes)
        out.append("")
    with open(path, "w") as f:
        f.write("\n".join(out))
    if not partial:
        log("bench: results written to %s" % path)


if __name__ == "__main__":
    main()
