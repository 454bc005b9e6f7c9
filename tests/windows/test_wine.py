#!/usr/bin/python3
"""The Windows program, end to end, under wine64.

One private Wine prefix for the whole run (made here, removed at the end),
the bundled delivery server on a free loopback port, and the real
marlivo-uploader.exe from build-windows/, copied into a folder whose name has
spaces and letters outside ASCII, with its configuration file beside it. The
cases run in order and share that fixture: starting and serving the page,
signing in and delivering a DCP byte for byte with its report, a kill in the
middle of a file and the resume from the journal in %AppData%, the hand-over
to the running instance with the paths of the second start, the file chooser
through a stand-in powershell.exe, signing in to a real OpenSSH server on
loopback, the client identification the program sends, and files named like
Windows devices (nul, aux.txt, CON.mxf) delivered under those names.

PowerShell and the browser launch through rundll32 do not exist under Wine as
on Windows: stand-ins (tests/windows/standin.c) record how the program starts
them and answer as the real ones would.

    /usr/bin/python3 tests/windows/test_wine.py -v
"""

import glob
import hashlib
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
BUILD = os.environ.get("MARLIVO_WINDOWS_BUILD", os.path.join(ROOT, "build-windows"))
EXE = os.path.join(BUILD, "marlivo-uploader.exe")
STANDIN = os.path.join(BUILD, "tests", "standin.exe")
WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver"
PYTHON = "/usr/bin/python3"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(cond, timeout, step=0.1, what="condition"):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = cond()
        if v:
            return v
        time.sleep(step)
    raise AssertionError(f"timed out after {timeout} s waiting for {what}")


# How a Windows process that ended with exit code 0 may look from Linux:
# Wine ends a process whose other threads are still blocked by killing its
# Unix threads, so the status seen here is then SIGKILL; the exit code itself
# stays with Wine. The tests therefore also check what only a clean ending
# leaves behind (its log line, the instance record removed).
CLEAN_END = (0, -signal.SIGKILL)


def win_path(unix_path):
    """The path as a Windows program under Wine sees it (drive Z: is /)."""
    return "Z:" + unix_path.replace("/", "\\")


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def tree(folder):
    """Relative path ("/"-separated) → SHA-256 of every file below folder."""
    out = {}
    for dirpath, _, files in os.walk(folder):
        for name in files:
            full = os.path.join(dirpath, name)
            out[os.path.relpath(full, folder).replace(os.sep, "/")] = sha256_file(full)
    return out


class DeliveryServer:
    """server/delivery_server.py on a free loopback port, driven on stdin."""

    def __init__(self, root, users):
        args = [PYTHON, os.path.join(ROOT, "server", "delivery_server.py"), "--root", root, "--port", "0"]
        for u, p in users.items():
            args += ["--user", f"{u}:{p}"]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        line = self.proc.stdout.readline()
        if not line.startswith("READY"):
            raise RuntimeError(f"delivery server did not start: {line!r}")
        fields = dict(f.split("=", 1) for f in line.split()[1:])
        self.port = int(fields["port"])
        self.root = root

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()
        reply = self.proc.stdout.readline().strip()
        if not reply.startswith("OK"):
            raise RuntimeError(f"{text}: {reply}")
        return reply

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class OpenSSHServer:
    """A throwaway sshd on 127.0.0.1 (own configuration and host key,
    SFTP only) with a throwaway system account that signs in by password.
    Needs root; available() says whether it can run here."""

    USER = "mlvwinetest"

    @staticmethod
    def available():
        return os.geteuid() == 0 and os.path.exists("/usr/sbin/sshd")

    def __init__(self, work):
        self.work = work
        self.home = os.path.join(work, "home")
        # The account must reach its home: every folder above it is opened up.
        d = os.path.dirname(os.path.abspath(work))
        while d != "/":
            os.chmod(d, os.stat(d).st_mode | 0o055)
            d = os.path.dirname(d)
        os.makedirs(os.path.join(self.home, "dest"))
        self.created = subprocess.run(["id", self.USER], capture_output=True).returncode != 0
        if self.created:
            subprocess.run(["useradd", "-M", "-d", self.home, "-s", "/usr/sbin/nologin", self.USER], check=True)
        else:
            subprocess.run(["usermod", "-d", self.home, self.USER], check=True)
        self.password = "w-" + os.urandom(9).hex()
        subprocess.run(["chpasswd"], input=f"{self.USER}:{self.password}", text=True, check=True)
        shutil.chown(self.home, self.USER)
        shutil.chown(os.path.join(self.home, "dest"), self.USER)
        os.chmod(self.home, 0o755)
        key = os.path.join(work, "host_ed25519")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
        self.port = free_port()
        conf = os.path.join(work, "sshd_config")
        with open(conf, "w") as f:
            f.write(f"""Port {self.port}
ListenAddress 127.0.0.1
HostKey {key}
PidFile {work}/sshd.pid
AllowUsers {self.USER}
PermitRootLogin no
PasswordAuthentication yes
KbdInteractiveAuthentication yes
PubkeyAuthentication no
UsePAM no
MaxStartups 100
UseDNS no
LogLevel ERROR
Subsystem sftp internal-sftp
ForceCommand internal-sftp
X11Forwarding no
AllowTcpForwarding no
""")
        os.makedirs("/run/sshd", exist_ok=True)
        subprocess.run(["/usr/sbin/sshd", "-t", "-f", conf], check=True)
        self.proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-e", "-f", conf],
                                     stderr=open(os.path.join(work, "sshd.log"), "w"))
        wait_for(lambda: self._answers(), 10, what="sshd")

    def _answers(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), 0.5):
                return True
        except OSError:
            return False

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        if self.created:
            subprocess.run(["userdel", self.USER], capture_output=True)


class Uploader:
    """One run of marlivo-uploader.exe under Wine, with its page address read
    from its standard output (-no-browser)."""

    def __init__(self, fixture, args=(), no_browser=True, env=None, keep_queue=False):
        self.fx = fixture
        # The program keeps its queue across starts; a fixture shared by
        # several cases starts each from an empty one unless the case means to
        # see the queue come back.
        forget = getattr(fixture, "forget_queue", None)
        if forget and not keep_queue:
            forget()
        argv = [WINE, fixture.exe_win] + (["-no-browser"] if no_browser else []) + list(args)
        self.out = tempfile.TemporaryFile()
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(argv, stdout=self.out, stderr=self.err, env={**fixture.env, **(env or {})},
                                     cwd=fixture.app_dir)
        self.port = None
        self.token = None

    def stdout(self):
        self.out.seek(0)
        return self.out.read().decode("utf-8", "replace")

    def stderr(self):
        self.err.seek(0)
        return self.err.read().decode("utf-8", "replace")

    def wait_address(self, timeout=60):
        def found():
            for line in self.stdout().splitlines():
                if line.startswith("http://127.0.0.1:") and "/?t=" in line:
                    return line.strip()
            if self.proc.poll() is not None:
                raise AssertionError(f"the program ended ({self.proc.returncode}) before printing its address")
            return None
        address = wait_for(found, timeout, what="the page address")
        hostport, token = address[len("http://"):].split("/?t=")
        self.port = int(hostport.split(":")[1])
        self.token = token
        return address

    def request(self, method, path, body=None, token=True, timeout=30):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        headers = {"Content-Type": "application/json"}
        if token:
            headers["X-Token"] = self.token
        data = None if body is None else json.dumps(body).encode()
        conn.request(method, path, body=data, headers=headers)
        r = conn.getresponse()
        payload = r.read()
        ctype = r.getheader("Content-Type", "")
        conn.close()
        if ctype.startswith("application/json"):
            return r.status, json.loads(payload)
        return r.status, payload

    def api(self, path, body=None):
        status, reply = self.request("GET" if body is None else "POST", path, body)
        if status != 200:
            raise AssertionError(f"{path}: {status} {reply}")
        return reply

    def job(self, job_id):
        for j in self.api("/api/state")["jobs"] or []:
            if j["id"] == job_id:
                return j
        raise AssertionError(f"job {job_id} not listed")

    def wait_status(self, job_id, statuses, timeout=120):
        try:
            return wait_for(lambda: (lambda j: j if j["status"] in statuses else None)(self.job(job_id)), timeout,
                            step=0.3, what=f"job {job_id} in {statuses}")
        except AssertionError as e:
            tail = "\n".join(self.fx.log().splitlines()[-15:])
            raise AssertionError(f"{e}; job: {self.job(job_id)}; log:\n{tail}") from None

    def quit(self):
        try:
            self.api("/api/quit", {})
        except Exception:
            pass
        try:
            return self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.kill()
            return None

    def kill(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait()


class WineFixture:
    def __init__(self):
        self.work = tempfile.mkdtemp(prefix="marlivo-wine-e2e.")
        self.prefix = os.path.join(self.work, "prefix")
        os.makedirs(self.prefix)
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=", LANG="C.UTF-8")
        # The program's folder: spaces and letters outside ASCII, its
        # configuration file and the two stand-ins beside it.
        self.app_dir = os.path.join(self.work, "Programmi", "Marlivo Uploader è")
        os.makedirs(self.app_dir)
        shutil.copy(EXE, self.app_dir)
        shutil.copy(STANDIN, os.path.join(self.app_dir, "powershell.exe"))
        self.exe_win = win_path(os.path.join(self.app_dir, "marlivo-uploader.exe"))
        self.standin_log = os.path.join(self.work, "standin.log")
        self.env["MARLIVO_STANDIN_LOG"] = win_path(self.standin_log)
        self.server_root = os.path.join(self.work, "server-root")
        os.makedirs(self.server_root)
        self.server = DeliveryServer(self.server_root, {"alice": "s3gret:o è"})
        self.write_config(port=self.server.port)
        # Make the prefix once, before anything is timed. Wine has a
        # rundll32.exe of its own in system32, found before the program's
        # folder: the stand-in takes its place there, preferred to the
        # built-in one.
        subprocess.run([WINE, "wineboot", "--init"], env=self.env, capture_output=True, timeout=300)
        shutil.copy(STANDIN, os.path.join(self.prefix, "drive_c", "windows", "system32", "rundll32.exe"))
        self.env["WINEDLLOVERRIDES"] += ";rundll32.exe=n"

    def write_config(self, **members):
        cfg = {"host": "127.0.0.1", "host_key_sha256": [], "streams_per_file": 4, "chunk_mb": 1}
        cfg.update(members)
        with open(os.path.join(self.app_dir, "marlivo-uploader.json"), "w") as f:
            json.dump(cfg, f)

    def app_data(self):
        """%AppData%\\MarlivoUploader inside the prefix."""
        found = glob.glob(os.path.join(self.prefix, "drive_c", "users", "*", "AppData", "Roaming", "MarlivoUploader"))
        return found[0] if found else None

    def forget_queue(self):
        """Removes the queue the program kept from an earlier case."""
        d = self.app_data()
        for name in ("queue.json", "queue.json.bad"):
            if d and os.path.exists(os.path.join(d, name)):
                os.remove(os.path.join(d, name))

    def log(self):
        d = self.app_data()
        if not d or not os.path.exists(os.path.join(d, "uploader.log")):
            return ""
        with open(os.path.join(d, "uploader.log"), encoding="utf-8", errors="replace") as f:
            return f.read()

    def standin_calls(self):
        if not os.path.exists(self.standin_log):
            return []
        with open(self.standin_log, encoding="utf-8") as f:
            return [r.lstrip("\n") for r in f.read().split("\x1e")[:-1]]

    def close(self):
        self.server.stop()
        subprocess.run([WINESERVER, "-k"], env=self.env, capture_output=True)
        subprocess.run([WINESERVER, "-w"], env=self.env, capture_output=True, timeout=60)
        if os.environ.get("MARLIVO_KEEP_WINE_WORK"):
            print(f"kept {self.work}", file=sys.stderr)
        else:
            shutil.rmtree(self.work, ignore_errors=True)


FX = None


def setUpModule():
    global FX
    missing = [p for p in (EXE, STANDIN, WINE) if not os.path.exists(p)]
    if missing:
        raise unittest.SkipTest("missing " + ", ".join(missing) + " (run scripts/build_windows.sh)")
    FX = WineFixture()


def tearDownModule():
    if FX:
        FX.close()


class WindowsProgram(unittest.TestCase):
    """The cases share one prefix and run in the order of their names."""

    def make_dcp(self, parent, name, reel_mb=1, reels=2):
        out = os.path.join(parent, name)
        subprocess.run([PYTHON, os.path.join(ROOT, "server", "make_demo_dcp.py"), out, "--reels", str(reels),
                        "--reel-mb", str(reel_mb), "--title", name], check=True, capture_output=True)
        return out

    def test_1_starts_serves_its_page_and_reads_its_configuration(self):
        p = Uploader(FX)
        try:
            p.wait_address()
            # The token is made (and libgcrypt gathers its entropy) before
            # the address is printed: nothing of that reaches standard error,
            # such as libgcrypt's note on the disk performance counters.
            self.assertEqual(p.stderr(), "")
            status, page = p.request("GET", "/", token=False)
            self.assertEqual(status, 200)
            self.assertIn(b"Marlivo Uploader", page)
            status, icon = p.request("GET", "/favicon.ico", token=False)
            self.assertEqual(status, 200)
            with open(os.path.join(ROOT, "assets", "marlivo-uploader.ico"), "rb") as f:
                self.assertEqual(icon, f.read())
            self.assertEqual(p.request("GET", "/api/ping", token=False)[0], 403)
            state = p.api("/api/state")
            self.assertEqual(state["host"], "127.0.0.1")
            self.assertFalse(state["logged_in"])
            log = FX.log()
            self.assertIn("Marlivo Uploader 1.0.0 avviato (windows/amd64)", log)
            cfg = win_path(os.path.join(FX.app_dir, "marlivo-uploader.json"))
            self.assertIn(f"config caricata da {cfg}", log)
            with open(os.path.join(FX.app_data(), "instance.json")) as f:
                rec = json.load(f)
            self.assertEqual((rec["port"], rec["token"]), (p.port, p.token))
            self.assertIn(p.quit(), CLEAN_END)
            self.assertTrue(FX.log().endswith("uscita richiesta dall'utente\n"), FX.log()[-300:])
            self.assertFalse(os.path.exists(os.path.join(FX.app_data(), "instance.json")))
        finally:
            p.kill()

    def test_2_delivers_a_dcp_from_a_windows_path_byte_for_byte(self):
        parent = os.path.join(FX.work, "Consegne è già", "Distribuzione ñ")
        os.makedirs(parent)
        dcp = self.make_dcp(parent, "Film Ñ_FTR_S_IT-XX_51_2K_20261214_SMPTE_OV")
        p = Uploader(FX)
        try:
            p.wait_address()
            p.api("/api/login", {"username": "alice", "password": "s3gret:o è"})
            # Pasted as Explorer gives it: quotes, and forward slashes in the
            # second form; both name the same folder, so the second is refused.
            added = p.api("/api/add", {"path": '"' + win_path(dcp) + '"'})
            self.assertEqual(added["added"], 1)
            job = p.api("/api/state")["jobs"][0]
            self.assertEqual(job["source"], win_path(dcp))
            self.assertEqual(job["kind"], "dcp")
            status, reply = p.request("POST", "/api/add", {"path": win_path(dcp).replace("\\", "/")})
            self.assertEqual(status, 400)
            self.assertIn("già in coda", reply["error"])
            p.api("/api/start", {})
            done = p.wait_status(job["id"], {"ok", "warning", "error", "failed"}, timeout=180)
            self.assertEqual(done["status"], "ok", done)
            remote = os.path.join(FX.server_root, "alice", os.path.basename(dcp))
            delivered = tree(remote)
            for meta in ("_marlivo_manifest.json", "_marlivo_report.json"):
                delivered.pop(meta)
            self.assertEqual(delivered, tree(dcp))
            with open(os.path.join(remote, "_marlivo_manifest.json")) as f:
                manifest = json.load(f)
            self.assertEqual(manifest["client"]["os"], "windows/amd64")
            self.assertEqual(sorted(e["path"] for e in manifest["files"]), sorted(tree(dcp)))
            self.assertTrue(all("\\" not in e["path"] for e in manifest["files"]))
            self.assertIn(p.quit(), CLEAN_END)
        finally:
            p.kill()

    def test_2b_keeps_the_computer_awake_while_it_delivers(self):
        # Wine's relay log shows each call with its argument once the function
        # is listed in the registry; the program's standard error gets it.
        subprocess.run([WINE, "reg", "add", r"HKCU\Software\Wine\Debug", "/v", "RelayInclude", "/t", "REG_SZ",
                        "/d", "kernel32.SetThreadExecutionState", "/f"], env=FX.env, capture_output=True, check=True)
        src = os.path.join(FX.work, "Sveglio")
        os.makedirs(src)
        with open(os.path.join(src, "clip.mov"), "wb") as f:
            f.write(os.urandom(2 << 20))
        p = Uploader(FX, env={"WINEDEBUG": "+relay"})

        def calls():
            p.err.seek(0)
            text = p.err.read().decode("utf-8", "replace")
            return [line.split("SetThreadExecutionState(", 1)[1].split(")", 1)[0]
                    for line in text.splitlines() if "Call KERNEL32.SetThreadExecutionState(" in line]
        try:
            p.wait_address()
            p.api("/api/login", {"username": "alice", "password": "s3gret:o è"})
            self.assertEqual(calls(), [], "nothing asked before a delivery")
            p.api("/api/add", {"path": win_path(src)})
            p.api("/api/start", {})
            job_id = p.api("/api/state")["jobs"][-1]["id"]
            p.wait_status(job_id, {"verifying", "ok", "warning", "error", "failed"}, timeout=120)
            # ES_CONTINUOUS | ES_SYSTEM_REQUIRED while it sends, then
            # ES_CONTINUOUS alone once the queue has nothing left.
            wait_for(lambda: len(calls()) >= 2, 30, what="the release of the execution state")
            self.assertEqual(calls()[:2], ["80000001", "80000000"], calls())
            self.assertIn(p.quit(), CLEAN_END)
        finally:
            p.kill()
            subprocess.run([WINE, "reg", "delete", r"HKCU\Software\Wine\Debug", "/v", "RelayInclude", "/f"],
                           env=FX.env, capture_output=True)

    def test_3_killed_in_the_middle_of_a_file_resumes_from_the_journal_in_appdata(self):
        src = os.path.join(FX.work, "Master è")
        os.makedirs(src)
        big = os.path.join(src, "Master finale.mov")
        with open(big, "wb") as f:
            f.write(os.urandom(48 << 20))
        journal = os.path.join(FX.app_data(), "resume.json")

        def committed():
            try:
                with open(journal) as f:
                    snapshot = json.load(f)
                entries = snapshot["entries"]
            except (OSError, ValueError):
                return None
            # The change log beside it continues the snapshot of its
            # generation; a cut last line is no change.
            try:
                with open(journal[:-len(".json")] + ".changes") as f:
                    lines = f.read().split("\n")[:-1]
            except OSError:
                lines = []
            if lines and snapshot.get("generation") and json.loads(lines[0]).get("generation") == snapshot["generation"]:
                for line in lines[1:]:
                    try:
                        c = json.loads(line)
                    except ValueError:
                        continue
                    if c.get("removed"):
                        entries.pop(c["key"], None)
                    else:
                        entries[c["key"]] = c
            for key, e in entries.items():
                if key.endswith("/Master finale.mov") and 0 < e["committed"] < e["size"]:
                    return e["committed"]
            return None

        # A low rate on every connection, however many the program opens:
        # the file takes long enough to be caught half-way (slowed replies
        # alone are outrun by the connections added as the rate grows).
        FX.server.command("fault conn-rate 262144 conns 100")
        p = Uploader(FX)
        try:
            p.wait_address()
            p.api("/api/login", {"username": "alice", "password": "s3gret:o è"})
            p.api("/api/add", {"path": win_path(big)})
            p.api("/api/start", {})
            wait_for(committed, 120, step=0.2, what="a journal entry with part of the file")
            p.kill()
        finally:
            p.kill()
        FX.server.command("clear")
        at = committed()
        self.assertIsNotNone(at)

        # The kept queue brings the delivery back by itself; the sign-in
        # starts it again.
        p = Uploader(FX, keep_queue=True)
        try:
            p.wait_address()
            kept = [j for j in p.api("/api/state")["jobs"] or [] if j["source"] == win_path(big)]
            self.assertEqual([j["status"] for j in kept], ["queued"])
            job_id = kept[0]["id"]
            p.api("/api/login", {"username": "alice", "password": "s3gret:o è"})
            done = p.wait_status(job_id, {"ok", "warning", "error", "failed"}, timeout=180)
            self.assertEqual(done["status"], "ok", done)
            self.assertRegex(FX.log(), r"riprendo Master finale\.mov da \d+ byte")
            resumed_at = int(FX.log().rsplit("riprendo Master finale.mov da ", 1)[1].split(" ")[0])
            self.assertGreaterEqual(resumed_at, at)
            self.assertEqual(sha256_file(os.path.join(FX.server_root, "alice", "Master finale", "Master finale.mov")),
                             sha256_file(big))
            self.assertIn(p.quit(), CLEAN_END)
        finally:
            p.kill()

    def test_4_a_second_start_hands_over_to_the_running_instance(self):
        # A folder dropped on the icon while the program runs: the second
        # start passes it to the running instance, which queues it, and then
        # opens the browser at the instance's page.
        dropped = os.path.join(FX.work, "Trascinata è")
        os.makedirs(dropped)
        with open(os.path.join(dropped, "clip.mov"), "wb") as f:
            f.write(b"c" * 100)
        first = Uploader(FX)
        try:
            first.wait_address()
            calls_before = len(FX.standin_calls())
            # The second start runs in the program's folder: the relative path
            # is resolved there, not in the instance's.
            os.makedirs(os.path.join(FX.app_dir, "Relativa"))
            with open(os.path.join(FX.app_dir, "Relativa", "nota.txt"), "wb") as f:
                f.write(b"n")
            second = Uploader(FX, args=[win_path(dropped), "Relativa"], no_browser=True, keep_queue=True)
            self.assertIn(second.proc.wait(60), CLEAN_END, "the second start's exit status; log:\n" + FX.log()[-1500:])
            self.assertEqual(second.stdout(), "")  # nothing printed: the browser is opened instead
            # The launcher is started without waiting for it.
            calls = wait_for(lambda: FX.standin_calls()[calls_before:], 30, what="the browser launcher")
            time.sleep(0.5)
            calls = FX.standin_calls()[calls_before:]
            self.assertEqual(len(calls), 1, calls)
            self.assertIn("rundll32", calls[0].lower())
            self.assertTrue(calls[0].endswith(f" url.dll,FileProtocolHandler http://127.0.0.1:{first.port}/?t={first.token}"),
                            calls[0])
            self.assertIn("istanza già attiva: 2 percorsi aggiunti alla finestra aperta", FX.log())
            jobs = first.api("/api/state")["jobs"]
            self.assertEqual([(j["source"], j["status"]) for j in jobs],
                             [(win_path(dropped), "queued"), (win_path(os.path.join(FX.app_dir, "Relativa")), "queued")])
            self.assertIn(first.quit(), CLEAN_END, "the first instance's exit status after quit")
        finally:
            first.kill()

    def test_5_the_file_chooser_runs_powershell_and_queues_what_it_prints(self):
        clip = os.path.join(FX.work, "Clip è ñ", "Trailer finale.mov")
        os.makedirs(os.path.dirname(clip))
        with open(clip, "wb") as f:
            f.write(b"x" * 1000)
        output = os.path.join(FX.work, "chooser-output")
        with open(output, "wb") as f:
            f.write(b"\xef\xbb\xbf" + win_path(clip).encode("utf-8") + b"\r\n\r\n")
        p = Uploader(FX, env={"MARLIVO_STANDIN_OUTPUT": win_path(output)})
        try:
            p.wait_address()
            before = len(FX.standin_calls())
            self.assertEqual(p.api("/api/pick", {"type": "files"}), {"added": 1, "errors": None})
            call = FX.standin_calls()[before]
            self.assertIn("powershell.exe -NoProfile -NonInteractive -STA -ExecutionPolicy Bypass -Command ", call)
            self.assertIn("System.Windows.Forms.OpenFileDialog", call)
            job = p.api("/api/state")["jobs"][0]
            self.assertEqual(job["source"], win_path(clip))
            self.assertEqual(job["name"], "Trailer finale")
            # A chooser that cannot run: the page is told to paste the path.
            status, reply = p.request("POST", "/api/pick", {"type": "folder"})
            self.assertEqual(status, 200)  # the stand-in prints the same file again: already queued
            self.assertEqual(reply["added"], 0)
            self.assertIn("già in coda", reply["errors"][0])
            self.assertIn("System.Windows.Forms.FolderBrowserDialog", FX.standin_calls()[-1])
            self.assertIn(p.quit(), CLEAN_END)
        finally:
            p.kill()

    def test_6_signs_in_and_delivers_to_a_real_openssh_server(self):
        if not OpenSSHServer.available():
            self.skipTest("needs root and /usr/sbin/sshd for a throwaway OpenSSH server")
        sshd = OpenSSHServer(os.path.join(FX.work, "openssh"))
        src = os.path.join(FX.work, "Per OpenSSH ø")
        os.makedirs(src)
        for i in range(3):
            with open(os.path.join(src, f"bobina {i}.mxf"), "wb") as f:
                f.write(os.urandom((3 << 20) + i))
        FX.write_config(port=sshd.port, remote_base=os.path.join(sshd.home, "dest"))
        p = Uploader(FX)
        try:
            p.wait_address()
            status, reply = p.request("POST", "/api/login", {"username": sshd.USER, "password": "sbagliata"})
            self.assertEqual((status, reply["error"]), (400, "Utente o password non validi, oppure account scaduto"))
            p.api("/api/login", {"username": sshd.USER, "password": sshd.password})
            p.api("/api/add", {"path": win_path(src)})
            job_id = p.api("/api/state")["jobs"][0]["id"]
            p.api("/api/start", {})
            # OpenSSH verifies nothing: the job waits for a report that never comes.
            p.wait_status(job_id, {"verifying", "failed"}, timeout=120)
            self.assertEqual(p.job(job_id)["status"], "verifying", p.job(job_id))
            remote = os.path.join(sshd.home, "dest", "Per OpenSSH ø")
            delivered = tree(remote)
            delivered.pop("_marlivo_manifest.json")
            self.assertEqual(delivered, tree(src))
            p.quit()
        finally:
            p.kill()
            sshd.stop()
            FX.write_config(port=FX.server.port)

    def test_7_identifies_itself_as_the_program_to_the_server(self):
        # A listener that only reads what the client sends first.
        with socket.socket() as srv:
            srv.bind(("127.0.0.1", 0))
            srv.listen(1)
            FX.write_config(port=srv.getsockname()[1])
            p = Uploader(FX)
            try:
                p.wait_address()
                conn = http.client.HTTPConnection("127.0.0.1", p.port, timeout=30)
                conn.request("POST", "/api/login", body=json.dumps({"username": "a", "password": "b"}),
                             headers={"X-Token": p.token, "Content-Type": "application/json"})
                srv.settimeout(30)
                peer, _ = srv.accept()
                with peer:
                    peer.settimeout(30)
                    banner = b""
                    while not banner.endswith(b"\r\n"):
                        chunk = peer.recv(256)
                        if not chunk:
                            break
                        banner += chunk
                self.assertEqual(banner, b"SSH-2.0-MarlivoUploader_1.0.0\r\n")
                conn.close()
                p.quit()
            finally:
                p.kill()
                FX.write_config(port=FX.server.port)


    def test_8_names_reserved_for_devices_are_delivered_as_files(self):
        # Written to a drive or share by another system: on Windows these
        # names are devices unless the path reaches the system in its
        # extended form.
        src = os.path.join(FX.work, "Da Linux")
        names = ["nul", "aux.txt", "CON.mxf", "com1", "Prn.wav", "fine."]
        os.makedirs(os.path.join(src, "sub"))
        for i, name in enumerate(names):
            with open(os.path.join(src, name), "wb") as f:
                f.write(os.urandom(1000 + i))
        with open(os.path.join(src, "sub", "lpt1.xml"), "wb") as f:
            f.write(b"<x/>")
        p = Uploader(FX)
        try:
            p.wait_address()
            p.api("/api/login", {"username": "alice", "password": "s3gret:o è"})
            # Given with forward slashes and a "..": cleaned before it is
            # prefixed, since the system does not clean an extended path.
            given = win_path(os.path.join(FX.work, "Altro")).replace("\\", "/") + "/../Da Linux"
            os.makedirs(os.path.join(FX.work, "Altro"))
            self.assertEqual(p.api("/api/add", {"path": given}), {"added": 1, "errors": None})
            job = p.api("/api/state")["jobs"][0]
            self.assertEqual((job["source"], job["files"]), (win_path(src), len(names) + 1))
            p.api("/api/start", {})
            done = p.wait_status(job["id"], {"ok", "warning", "error", "failed"}, timeout=180)
            self.assertEqual(done["status"], "ok", done)
            remote = os.path.join(FX.server_root, "alice", "Da Linux")
            delivered = tree(remote)
            for meta in ("_marlivo_manifest.json", "_marlivo_report.json"):
                delivered.pop(meta)
            self.assertEqual(delivered, tree(src))
            self.assertIn(p.quit(), CLEAN_END)
        finally:
            p.kill()

if __name__ == "__main__":
    unittest.main()
