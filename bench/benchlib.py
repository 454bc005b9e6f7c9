"""What the benchmarks share: the program's HTTP API on its loopback port, the
handling of the clients they start, and the throwaway OpenSSH sshd's config.

    python3 bench/benchlib.py sshd-config --port P --listen IP --hostkey F --pidfile F --user U
prints that config (bench/run.sh writes it with this).
"""
import argparse
import http.client
import json
import os
import re
import select
import signal
import sys
import time


class Api:
    def __init__(self, port, token):
        self.port, self.token = port, token

    def call(self, method, path, body=None, timeout=30):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            data = None if body is None else json.dumps(body).encode()
            headers = {"X-Token": self.token}
            if data is not None:
                headers["Content-Type"] = "application/json"
            c.request(method, path, body=data, headers=headers)
            r = c.getresponse()
            text = r.read().decode("utf-8", "replace")
            if r.status != 200:
                raise RuntimeError("%s %s: HTTP %d %s" % (method, path, r.status, text.strip()))
            return json.loads(text) if text.strip() else None
        finally:
            c.close()


def queued_program(proc, scan_timeout):
    """The API of a program started with -no-browser and one path, once that path's job is scanned and
    "queued": (Api, the job as /api/state shows it)."""
    line = read_first_line(proc, 30)
    m = re.match(r"http://127\.0\.0\.1:(\d+)/\?t=(\S+)", line)
    if not m:
        raise RuntimeError("no address on the first line: %r" % line)
    api = Api(int(m.group(1)), m.group(2))
    deadline = time.time() + scan_timeout
    while True:
        jobs = api.call("GET", "/api/state").get("jobs") or []
        if jobs and jobs[0]["status"] == "queued":
            return api, jobs[0]
        if jobs and jobs[0]["status"] not in ("scanning", "queued"):
            raise RuntimeError("scan ended in %s: %s" % (jobs[0]["status"], jobs[0].get("message")))
        if time.time() > deadline:
            raise RuntimeError("scan did not finish")
        time.sleep(0.05)


# --- processes ------------------------------------------------------------------

def reap(proc, deadline):
    """wait4 on a child until the deadline: (rusage, timed_out). A child already reaped (here, or by
    Popen.poll) gives (None, False) instead of an error."""
    while True:
        if proc.returncode is not None:
            return None, False
        try:
            pid, status, ru = os.wait4(proc.pid, os.WNOHANG)
        except ChildProcessError:
            return None, False
        if pid == proc.pid:
            proc.returncode = os.waitstatus_to_exitcode(status)
            return ru, False
        if time.time() >= deadline:
            return None, True
        time.sleep(0.02)


def kill_tree(proc):
    """Ends a client started in a session of its own (start_new_session): its whole process group,
    TERM and then KILL, the leader reaped here. Returns the leader's rusage when this call reaped it."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            pass
        ru, timed_out = reap(proc, time.time() + 5)
        if not timed_out:
            return ru
    print("bench: pid %d did not end" % proc.pid, file=sys.stderr, flush=True)
    return None


def read_first_line(proc, timeout):
    """The first line of a child's standard output (a pipe), or what came of it by the timeout."""
    deadline = time.time() + timeout
    buf = b""
    fd = proc.stdout.fileno()
    while b"\n" not in buf and time.time() < deadline:
        r, _, _ = select.select([fd], [], [], 0.1)
        if r:
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            buf += chunk
    return buf.split(b"\n")[0].decode("utf-8", "replace")


# --- the throwaway sshd -----------------------------------------------------------

SSHD_CONFIG = """Port {port}
ListenAddress {listen}
HostKey {hostkey}
PidFile {pidfile}
AllowUsers {user}
PermitRootLogin no
PubkeyAuthentication yes
PasswordAuthentication yes
KbdInteractiveAuthentication yes
UsePAM no
StrictModes yes
# Sixteen streams dial at once: the default MaxStartups (10:30:100) would drop some.
MaxStartups 100
MaxSessions 32
UseDNS no
LogLevel ERROR
Subsystem sftp internal-sftp
# SFTP only, like the delivery server.
ForceCommand internal-sftp
X11Forwarding no
AllowTcpForwarding no
AllowAgentForwarding no
"""


def sshd_config(port, listen, hostkey, pidfile, user):
    """OpenSSH sshd's config for the benchmarks: one account, password, keyboard-interactive and key
    sign-in, SFTP and nothing else."""
    return SSHD_CONFIG.format(port=port, listen=listen, hostkey=hostkey, pidfile=pidfile, user=user)


def main(argv):
    ap = argparse.ArgumentParser(prog="benchlib.py")
    sub = ap.add_subparsers(dest="cmd", required=True)
    sc = sub.add_parser("sshd-config", help="print the benchmarks' sshd config")
    sc.add_argument("--port", type=int, required=True)
    for opt in ("listen", "hostkey", "pidfile", "user"):
        sc.add_argument("--" + opt, required=True)
    a = ap.parse_args(argv)
    sys.stdout.write(sshd_config(a.port, a.listen, a.hostkey, a.pidfile, a.user))


if __name__ == "__main__":
    main(sys.argv[1:])
