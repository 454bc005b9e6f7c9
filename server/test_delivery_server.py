#!/usr/bin/python3
"""Tests of the local delivery server, run as a subprocess on 127.0.0.1.

    /usr/bin/python3 server/test_delivery_server.py -v
"""

import warnings

warnings.filterwarnings("ignore")

import asyncio  # noqa: E402
import hashlib  # noqa: E402
import json  # noqa: E402
import os  # noqa: E402
import queue  # noqa: E402
import re  # noqa: E402
import signal  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
import threading  # noqa: E402
import unittest  # noqa: E402
from pathlib import Path  # noqa: E402

import asyncssh  # noqa: E402

HERE = Path(__file__).resolve().parent
PYTHON = "/usr/bin/python3"
SERVER = HERE / "delivery_server.py"
MAKE_DCP = HERE / "make_demo_dcp.py"
READY = re.compile(r"READY port=(\d+) fingerprint=(SHA256:[A-Za-z0-9+/]{43})")
MSG_REQUEST_SUCCESS = 81


class Server:
    """One server process on a fresh root, driven over stdin/stdout."""

    def __init__(self, tmp, *extra, users=("demo:pw",)):
        tmp = Path(tmp)
        self.root = tmp / "root"
        cmd = [PYTHON, str(SERVER), "--root", str(self.root), "--log", str(tmp / "server.log")]
        for u in users:
            cmd += ["--user", u]
        self.stderr = open(tmp / "server.stderr", "ab")
        self.proc = subprocess.Popen(cmd + list(extra), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.stderr, text=True, bufsize=1)
        self.lines = queue.Queue()
        self.pump = threading.Thread(target=self._pump, daemon=True)
        self.pump.start()
        line = self._next(15)
        m = READY.fullmatch(line or "")
        if not m:
            self.stop()
            raise RuntimeError(f"no ready line, got {line!r}: {(tmp / 'server.stderr').read_text()}")
        self.port, self.fingerprint = int(m[1]), m[2]

    def _pump(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def _next(self, timeout=10):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None

    def command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self._next()

    def stop(self):
        if not self.proc.stdin.closed:
            self.proc.stdin.close()  # EOF asks the server to stop
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.pump.join(5)
        self.proc.stdout.close()
        self.stderr.close()
        return self.proc.returncode


async def connect(port, user="demo", password="pw", method=None):
    # The client's own keep-alive turns a server that fell silent by mistake
    # into a failure within about ten seconds instead of a hung test.
    return await asyncssh.connect(
        "127.0.0.1", port, username=user, password=password, known_hosts=None,
        client_keys=None, agent_path=None, preferred_auth=method or "password,keyboard-interactive",
        keepalive_interval=2, keepalive_count_max=4, login_timeout=10)


def sha(data):
    return hashlib.sha256(data).hexdigest()


def manifest_for(files, kind="files", tweak=None):
    """Manifest bytes for {rel: content}; tweak(entries) may falsify entries."""
    entries = [{"path": rel, "size": len(data), "sha256": sha(data)} for rel, data in files.items()]
    if tweak:
        tweak(entries)
    doc = {"client": {"app": "test"}, "created": "2026-01-01T00:00:00Z", "files": entries,
           "format": "marlivo-transfer/1", "kind": kind, "name": "x", "note": "",
           "upload_id": os.urandom(8).hex()}
    return json.dumps(doc, indent=2).encode()


async def deliver(sftp, folder, files, manifest):
    """Upload files then the manifest, the way the client does."""
    for rel, data in files.items():
        await sftp.makedirs(os.path.dirname(f"/{folder}/{rel}"), exist_ok=True)
        async with sftp.open(f"/{folder}/{rel}", "wb") as f:
            await f.write(data)
    async with sftp.open(f"/{folder}/_marlivo_manifest.json", "wb") as f:
        await f.write(manifest)


async def final_report(path, digest, timeout=30):
    """Poll a report file until a final one names digest; return it and the statuses seen."""
    seen = []
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while loop.time() < deadline:
        try:
            report = json.loads(Path(path).read_text())
        except (OSError, ValueError):
            report = None
        if report and report.get("manifest_sha256") == digest:
            if not seen or seen[-1] != report["status"]:
                seen.append(report["status"])
            if report["status"] != "running":
                return report, seen
        await asyncio.sleep(0.02)
    raise AssertionError(f"no final report for {digest} in {path}; seen {seen}")


async def stalls(coro, seconds):
    """True when coro has not finished after seconds; it is then left to die
    with its connection (cancelling it would wait on the silent peer)."""
    task = asyncio.ensure_future(coro)
    done, _ = await asyncio.wait({task}, timeout=seconds)
    if done:
        task.result()
        return False
    task.add_done_callback(lambda t: t.cancelled() or t.exception())
    return True


class ServerCase(unittest.IsolatedAsyncioTestCase):
    async def asyncSetUp(self):
        # The test loop runs in debug mode; starting a server blocks it briefly.
        asyncio.get_running_loop().slow_callback_duration = 30

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="delivery-test-")
        self.addCleanup(self.tmp.cleanup)
        self.servers = []

    def start(self, *extra, users=("demo:pw",), sub=None):
        tmp = Path(self.tmp.name) / (sub or f"s{len(self.servers)}")
        tmp.mkdir(exist_ok=True)
        server = Server(tmp, *extra, users=users)
        self.servers.append(server)
        self.addCleanup(server.stop)
        return server


class SignInTest(ServerCase):
    async def test_methods_passwords_and_users(self):
        cases = [  # offered methods, client method, user, password, accepted
            ("password,kbdint", "password", "demo", "pw", True),
            ("password,kbdint", "keyboard-interactive", "demo", "pw", True),
            ("password,kbdint", "password", "demo", "wrong", False),
            ("password,kbdint", "keyboard-interactive", "demo", "wrong", False),
            ("password,kbdint", "password", "nobody", "pw", False),
            ("password,kbdint", "password", "demo", "", False),
            ("kbdint", "keyboard-interactive", "demo", "pw", True),
            ("kbdint", "password", "demo", "pw", False),
            ("password", "password", "demo", "pw", True),
            ("password", "keyboard-interactive", "demo", "pw", False),
        ]
        servers = {}
        for offered, method, user, password, accepted in cases:
            with self.subTest(offered=offered, method=method, user=user, password=password):
                if offered not in servers:
                    servers[offered] = self.start("--auth", offered)
                port = servers[offered].port
                if accepted:
                    async with await connect(port, user, password, method) as conn:
                        async with conn.start_sftp_client() as sftp:
                            self.assertEqual(await sftp.realpath("."), "/")
                else:
                    with self.assertRaises(asyncssh.PermissionDenied):
                        await connect(port, user, password, method)

    async def test_accounts_roots_and_confinement(self):
        accounts = Path(self.tmp.name) / "accounts.json"
        accounts.write_text(json.dumps({
            "anna": {"password": "a:1", "title": "Festival", "event": "Concorso", "expires": "2027-03-31"},
            "bruno": {"password": "b"}}))
        server = self.start("--accounts", str(accounts), users=("carla:c:x",))
        self.assertEqual(json.loads((server.root / "anna" / "_marlivo_account.json").read_text()),
                         {"title": "Festival", "event": "Concorso", "expires": "2027-03-31"})
        self.assertFalse((server.root / "bruno" / "_marlivo_account.json").exists())

        (server.root / "secret.txt").write_text("outside every user's root")
        async with await connect(server.port, "anna", "a:1") as conn:
            async with conn.start_sftp_client() as sftp:
                self.assertEqual(await sftp.realpath("/../.."), "/")
                self.assertEqual(sorted(await sftp.listdir("/../..")), [".", "..", "_marlivo_account.json"])
                with self.assertRaises(asyncssh.SFTPNoSuchFile):
                    await sftp.stat("/../secret.txt")
                # Account file read as the client would.
                async with sftp.open("/_marlivo_account.json") as f:
                    self.assertEqual(json.loads(await f.read())["title"], "Festival")
        for user, password in (("bruno", "b"), ("carla", "c:x")):  # a password may hold ':'
            async with await connect(server.port, user, password):
                pass

    async def test_sixteen_connections_write_one_file(self):
        server = self.start()
        block = 64 * 1024
        data = os.urandom(17 * block)

        async def part(i):
            async with await connect(server.port) as conn:
                async with conn.start_sftp_client() as sftp:
                    async with sftp.open("/big.bin", "r+b" if i else "wb") as f:
                        await f.write(data[i * block:(i + 1) * block], i * block)

        await part(0)
        await asyncio.gather(*(part(i) for i in range(1, 17)))
        self.assertEqual((server.root / "demo" / "big.bin").read_bytes(), data)


class HostKeyTest(ServerCase):
    async def test_ready_fingerprint_is_the_key_the_client_sees(self):
        for kind, algorithm in (("ed25519", "ssh-ed25519"), ("ecdsa", "ecdsa-sha2-nistp256"),
                                ("rsa", "ssh-rsa")):
            with self.subTest(kind=kind):
                key_file = Path(self.tmp.name) / f"host_{kind}"
                first = self.start("--host-key", str(key_file), "--host-key-type", kind)
                self.assertEqual(key_file.stat().st_mode & 0o777, 0o600)
                keygen = subprocess.run(["ssh-keygen", "-lf", str(key_file)], capture_output=True,
                                        text=True, check=True).stdout.split()
                self.assertEqual(first.fingerprint, keygen[1])
                async with await connect(first.port) as conn:
                    seen = conn.get_server_host_key()
                    self.assertEqual(seen.get_fingerprint("sha256"), first.fingerprint)
                    self.assertEqual(seen.get_algorithm(), algorithm)
                first.stop()
                # The type option does not override a key that already exists.
                again = self.start("--host-key", str(key_file), "--host-key-type", "ed25519")
                self.assertEqual(again.fingerprint, first.fingerprint)
                self.assertNotEqual(again.port, 0)

    async def test_fresh_keys_differ_without_a_key_file(self):
        self.assertNotEqual(self.start().fingerprint, self.start().fingerprint)


class VerificationTest(ServerCase):
    FILES = {"a.bin": os.urandom(200_000), "sub/b.bin": os.urandom(50_000)}

    async def test_report_per_delivery(self):
        def bump_size(e):
            e[0]["size"] += 1

        def bad_hash(e):
            e[0]["sha256"] = "0" * 64

        def repeat(e):
            e.append(dict(e[0]))

        def repeat_other(e):
            e.append(dict(e[0], size=3, sha256="1" * 64))

        files, b_missing = self.FILES, {"a.bin": self.FILES["a.bin"]}
        cases = [  # folder, files uploaded, manifest, status, bad files, (level, path) of messages
            ("intact", files, manifest_for(files), "ok", [], []),
            ("missing", b_missing, manifest_for(files), "error", ["sub/b.bin"], [("error", "sub/b.bin")]),
            ("size", files, manifest_for(files, tweak=bump_size), "error", ["a.bin"], [("error", "a.bin")]),
            ("hash", files, manifest_for(files, tweak=bad_hash), "error", ["a.bin"], [("error", "a.bin")]),
            ("extra", {**files, "notes.txt": b"hi"}, manifest_for(files), "warning", [],
             [("warning", "notes.txt")]),
            ("garbled", files, b'{"files": [', "error", [], [("error", "_marlivo_manifest.json")]),
            # One path listed twice: the sender had two files for it.
            ("repeated", files, manifest_for(files, tweak=repeat), "error", [], [("error", "a.bin")]),
            ("repeated-other", files, manifest_for(files, tweak=repeat_other), "error", [], [("error", "a.bin")]),
        ]
        server = self.start("--verify-delay", "1")
        async with await connect(server.port) as conn:
            async with conn.start_sftp_client() as sftp:
                for folder, uploaded, manifest, status, bad, messages in cases:
                    with self.subTest(folder=folder):
                        await deliver(sftp, folder, uploaded, manifest)
                        report, seen = await final_report(
                            server.root / "demo" / folder / "_marlivo_report.json", sha(manifest))
                        self.assertEqual(seen, ["running", status])
                        self.assertEqual(report["status"], status)
                        self.assertEqual(report["bad_files"], bad)
                        self.assertEqual([(m["level"], m.get("path")) for m in report["messages"]], messages)
                        self.assertIsInstance(report["summary"], str)
                        self.assertNotIn("dcp", report)
                        if status == "ok":
                            self.assertEqual(report["summary"], "Verifica completata: 2 file integri")
        # Only the reports and manifests were added next to the delivered files.
        leftovers = [p.name for p in (server.root / "demo").rglob("*.tmp")]
        self.assertEqual(leftovers, [])

    async def test_damage_is_reported_and_cured_by_resending(self):
        server = self.start("--no-report-running")
        self.assertTrue(server.command("damage sub/b.bin").startswith("OK"))
        report_path = server.root / "demo" / "film" / "_marlivo_report.json"
        async with await connect(server.port) as conn:
            async with conn.start_sftp_client() as sftp:
                first = manifest_for(self.FILES)
                await deliver(sftp, "film", self.FILES, first)
                report, seen = await final_report(report_path, sha(first))
                self.assertEqual(seen, ["error"])
                self.assertEqual(report["bad_files"], ["sub/b.bin"])
                # Resending the file and a new manifest gives a clean report.
                second = manifest_for(self.FILES)
                await deliver(sftp, "film", {"sub/b.bin": self.FILES["sub/b.bin"]}, second)
                report, _ = await final_report(report_path, sha(second))
                self.assertEqual((report["status"], report["bad_files"]), ("ok", []))

    async def test_newest_manifest_wins(self):
        server = self.start("--verify-delay", "1")
        report_path = server.root / "demo" / "film" / "_marlivo_report.json"
        async with await connect(server.port) as conn:
            async with conn.start_sftp_client() as sftp:
                stale = manifest_for(self.FILES, tweak=lambda e: e.pop())
                fresh = manifest_for(self.FILES)
                await deliver(sftp, "film", self.FILES, stale)
                await deliver(sftp, "film", {}, fresh)
                report, _ = await final_report(report_path, sha(fresh))
                self.assertEqual(report["status"], "ok")
                await asyncio.sleep(2)  # the stale check must not overwrite it later
                self.assertEqual(json.loads(report_path.read_text())["manifest_sha256"], sha(fresh))


class DcpTest(ServerCase):
    def make(self, name, *options):
        out = Path(self.tmp.name) / name
        subprocess.run([PYTHON, str(MAKE_DCP), str(out), "--reel-mb", "1", *options],
                       check=True, capture_output=True)
        return {p.relative_to(out).as_posix(): p.read_bytes() for p in sorted(out.rglob("*")) if p.is_file()}

    async def test_dcp_reports(self):
        smpte = self.make("smpte", "--encrypted", "--reel-frames", "1001", "--title", "Film SMPTE")
        interop = self.make("interop", "--interop", "--reels", "2", "--reel-frames", "1440",
                            "--title", "Film Interop")
        # A package broken at its source: the copy matches the manifest, not the PKL.
        tampered = self.make("tampered", "--reels", "1", "--title", "Rotto")
        tampered["reel1_sound.mxf"] = bytes([tampered["reel1_sound.mxf"][0] ^ 1]) + tampered["reel1_sound.mxf"][1:]
        # Unreadable numbers in a CPL: still a final report, with the CPL blamed.
        garbled = self.make("garbled", "--reels", "1", "--title", "Guasto")
        cpl = next(k for k in garbled if k.startswith("CPL_"))
        garbled[cpl] = garbled[cpl].replace(b"<Duration>2400<", b"<Duration>lunga<")
        cases = [  # folder, files, manifest kind, status, expected dcp list, error paths
            ("smpte", smpte, "dcp", "ok",
             [{"standard": "SMPTE", "assets_checked": 7,
               "cpls": [{"title": "Film SMPTE", "duration": "00:02:05:03", "encrypted": True}]}], []),
            # One level down and not announced as a DCP by the manifest.
            ("nested", {f"Film_Interop/{k}": v for k, v in interop.items()}, "files", "ok",
             [{"standard": "Interop", "assets_checked": 5,
               "cpls": [{"title": "Film Interop", "duration": "00:02:00:00", "encrypted": False}]}], []),
            ("tampered", tampered, "dcp", "error",
             [{"standard": "SMPTE", "assets_checked": 3,
               "cpls": [{"title": "Rotto", "duration": "00:01:40:00", "encrypted": False}]}],
             ["reel1_sound.mxf"]),
            ("garbled", garbled, "dcp", "error",
             [{"standard": "SMPTE", "assets_checked": 2,
               "cpls": [{"title": "Guasto", "duration": "", "encrypted": False}]}], [cpl]),
        ]
        server = self.start()
        async with await connect(server.port) as conn:
            async with conn.start_sftp_client() as sftp:
                for folder, files, kind, status, dcp, error_paths in cases:
                    with self.subTest(folder=folder):
                        manifest = manifest_for(files, kind=kind)
                        await deliver(sftp, folder, files, manifest)
                        report, _ = await final_report(
                            server.root / "demo" / folder / "_marlivo_report.json", sha(manifest))
                        self.assertEqual(report["status"], status)
                        self.assertEqual(report["dcp"], dcp)
                        self.assertEqual(report["bad_files"], [])
                        self.assertEqual([m["path"] for m in report["messages"] if m["level"] == "error"],
                                         error_paths)

    async def test_dcp_manifest_without_assetmap(self):
        server = self.start()
        files = {"film.mov": b"not a package"}
        manifest = manifest_for(files, kind="dcp")
        async with await connect(server.port) as conn:
            async with conn.start_sftp_client() as sftp:
                await deliver(sftp, "film", files, manifest)
        report, _ = await final_report(server.root / "demo" / "film" / "_marlivo_report.json", sha(manifest))
        self.assertEqual((report["status"], report["dcp"]), ("error", []))


class FaultTest(ServerCase):
    DATA = os.urandom(1 << 20)

    async def put(self, port, name, data=None):
        async with await connect(port) as conn:
            async with conn.start_sftp_client() as sftp:
                async with sftp.open(name, "wb") as f:
                    await f.write(self.DATA if data is None else data)

    def size_on_disk(self, server, name):
        return (server.root / "demo" / name.lstrip("/")).stat().st_size

    async def test_cut_after_bytes(self):
        server = self.start()
        self.assertEqual(server.command("fault cut-after-bytes 100000"), "OK fault cut-after-bytes 100000 conns 1")
        with self.assertRaises((asyncssh.Error, ConnectionError)):
            await self.put(server.port, "/cut.bin")
        self.assertEqual(self.size_on_disk(server, "/cut.bin"), 100000)
        await self.put(server.port, "/cut.bin")  # only the next connection was affected
        self.assertEqual(self.size_on_disk(server, "/cut.bin"), len(self.DATA))
        self.assertEqual(server.command("stats"), f"OK conns=2 logins=2 written={100000 + len(self.DATA)} refused=0")

    async def test_freeze(self):
        for after in (0, 65536):
            with self.subTest(after=after):
                server = self.start()
                self.assertTrue(server.command(f"fault freeze-after-bytes {after}").startswith("OK"))
                conn = await connect(server.port)  # sign-in itself still completes
                try:
                    self.assertTrue(await stalls(self.write_with(conn, "/frozen.bin"), 1.5))
                    self.assertTrue(await stalls(conn._make_global_request(b"keepalive@openssh.com"), 1.5))
                finally:
                    conn.abort()
                if after:
                    self.assertEqual(self.size_on_disk(server, "/frozen.bin"), after)
                await self.put(server.port, "/after.bin")

    async def test_hold_writes(self):
        server = self.start()
        self.assertTrue(server.command("fault hold-writes-after-bytes 65536").startswith("OK"))
        conn = await connect(server.port)
        try:
            self.assertTrue(await stalls(self.write_with(conn, "/held.bin"), 1.5))
            # The connection itself still answers.
            self.assertFalse(await stalls(conn._make_global_request(b"keepalive@openssh.com"), 1.5))
        finally:
            conn.abort()
        self.assertEqual(self.size_on_disk(server, "/held.bin"), 65536)
        await self.put(server.port, "/after.bin")

    async def write_with(self, conn, name):
        async with conn.start_sftp_client() as sftp:
            async with sftp.open(name, "wb") as f:
                await f.write(self.DATA)

    async def test_no_keepalive_keeps_sftp(self):
        server = self.start()
        self.assertTrue(server.command("fault no-keepalive").startswith("OK"))
        async with await connect(server.port) as faulted, await connect(server.port) as normal:
            self.assertTrue(await stalls(faulted._make_global_request(b"keepalive@openssh.com"), 1.5))
            async with faulted.start_sftp_client() as sftp:
                self.assertEqual(await sftp.realpath("."), "/")
            reply, _ = await asyncio.wait_for(normal._make_global_request(b"keepalive@openssh.com"), 10)
            self.assertEqual(reply, MSG_REQUEST_SUCCESS)

    async def test_refuse_login_and_clear(self):
        server = self.start()
        self.assertEqual(server.command("fault refuse-login conns 2"), "OK fault refuse-login conns 2")
        for _ in range(2):
            with self.assertRaises(asyncssh.PermissionDenied):
                await connect(server.port)
        async with await connect(server.port):
            pass
        server.command("fault refuse-login")
        self.assertEqual(server.command("clear"), "OK cleared")
        async with await connect(server.port):
            pass
        self.assertEqual(server.command("stats"), "OK conns=4 logins=2 written=0 refused=0")

    async def test_wrong_size_in_every_size_report(self):
        server = self.start()
        (server.root / "demo" / "d").mkdir()
        (server.root / "demo" / "d" / "ten.bin").write_bytes(b"0123456789")
        self.assertTrue(server.command("fault wrong-size conns 2").startswith("OK"))
        for expected in (11, 11, 10):
            async with await connect(server.port) as conn:
                async with conn.start_sftp_client() as sftp:
                    sizes = [(await sftp.stat("/d/ten.bin")).size, (await sftp.lstat("/d/ten.bin")).size]
                    async with sftp.open("/d/ten.bin") as f:
                        sizes.append((await f.stat()).size)
                    sizes += [n.attrs.size for n in await sftp.readdir("/d") if n.filename == "ten.bin"]
                    self.assertEqual(sizes, [expected] * 4)

    async def test_fail_writes_and_slow_writes(self):
        server = self.start()
        self.assertTrue(server.command("fault fail-writes").startswith("OK"))
        with self.assertRaises(asyncssh.SFTPFailure):
            await self.put(server.port, "/x.bin")
        self.assertEqual(self.size_on_disk(server, "/x.bin"), 0)
        self.assertRegex(server.command("stats"), r" refused=[1-9][0-9]*$")
        self.assertEqual(server.command("fault slow-writes 50"), "OK fault slow-writes 50 conns 1")
        await self.put(server.port, "/x.bin", b"slow but whole")
        self.assertEqual((server.root / "demo" / "x.bin").read_bytes(), b"slow but whole")

    async def test_conn_rate_holds_each_connection_alone(self):
        server = self.start()
        rate = 2 << 20
        self.assertEqual(server.command(f"fault conn-rate {rate} conns 2"), f"OK fault conn-rate {rate} conns 2")
        # Two connections at once each take about the time one takes alone:
        # the cap is per connection, not shared.
        loop = asyncio.get_running_loop()
        began = loop.time()
        await asyncio.gather(self.put(server.port, "/a.bin"), self.put(server.port, "/b.bin"))
        took = loop.time() - began
        self.assertGreaterEqual(took, 0.9 * len(self.DATA) / rate)
        self.assertLess(took, 2 * len(self.DATA) / rate + 2)
        for name in ("a.bin", "b.bin"):
            self.assertEqual((server.root / "demo" / name).read_bytes(), self.DATA)

    async def test_deny_writes_below_a_folder(self):
        server = self.start()
        (server.root / "demo" / "Locked").mkdir()
        (server.root / "demo" / "Locked" / "old.bin").write_bytes(b"old")
        self.assertEqual(server.command("deny-writes /Locked/"), "OK deny-writes Locked")
        async with await connect(server.port) as conn:
            async with conn.start_sftp_client() as sftp:
                for attempt in (lambda: sftp.open("/Locked/new.bin", "wb"),
                                lambda: sftp.open("/Locked/old.bin", "r+b"),
                                lambda: sftp.mkdir("/Locked/sub"),
                                lambda: sftp.remove("/Locked/old.bin"),
                                lambda: sftp.truncate("/Locked/old.bin", 0)):
                    with self.assertRaises(asyncssh.SFTPPermissionDenied):
                        await attempt()
                async with sftp.open("/Locked/old.bin", "rb") as f:  # reading is allowed
                    self.assertEqual(await f.read(), b"old")
                await sftp.makedirs("/Locked", exist_ok=True)  # an existing folder is no write
                await sftp.mkdir("/Open")
                async with sftp.open("/Open/new.bin", "wb") as f:
                    await f.write(b"fine")
                server.command("clear")
                async with sftp.open("/Locked/new.bin", "wb") as f:
                    await f.write(b"fine")

    async def test_simulated_disk_reports_and_fills(self):
        server = self.start()
        async with await connect(server.port) as conn:
            async with conn.start_sftp_client() as sftp:
                def real_free():  # others may write to this disk meanwhile
                    vfs = os.statvfs(server.root)
                    return vfs.f_bavail * vfs.f_frsize
                vfs = await sftp.statvfs("/")
                self.assertAlmostEqual(vfs.bavail * vfs.frsize, real_free(), delta=1 << 28)
                self.assertEqual(server.command(f"disk free {40 * 4096}"), f"OK disk free {40 * 4096} statvfs=1 full=0")
                vfs = await sftp.statvfs("/")
                self.assertEqual(vfs.bavail * vfs.frsize, 40 * 4096)
                async with sftp.open("/a.bin", "wb") as f:
                    await f.write(b"x" * (30 * 4096))
                    with self.assertRaises(asyncssh.SFTPFailure):  # the requests that fit are written
                        await f.write(b"y" * (20 * 4096), 30 * 4096)
                size = self.size_on_disk(server, "/a.bin")
                self.assertTrue(30 * 4096 <= size <= 40 * 4096, size)
                vfs = await sftp.statvfs("/")
                self.assertEqual(vfs.bavail * vfs.frsize, (40 * 4096 - size) // 4096 * 4096)
                self.assertRegex(server.command("disk"), f"^OK disk free {40 * 4096 - size} statvfs=3 full=[1-9][0-9]*$")

                server.command("disk fills-after 100000")
                vfs = await sftp.statvfs("/")  # the real figures until full
                self.assertAlmostEqual(vfs.bavail * vfs.frsize, real_free(), delta=1 << 28)
                with self.assertRaises(asyncssh.SFTPFailure):
                    await self.put(server.port, "/b.bin")  # 1 MiB
                vfs = await sftp.statvfs("/")
                self.assertLess(vfs.bavail * vfs.frsize, 100000)
                self.assertTrue(server.command("disk").startswith("OK disk free "))
                self.assertRegex(server.command("disk real"), r"^OK disk real statvfs=5 full=[1-9][0-9]*$")
                await self.put(server.port, "/b.bin")

    async def test_no_statvfs_withholds_the_extension(self):
        server = self.start("--no-statvfs")
        async with await connect(server.port) as conn:
            async with conn.start_sftp_client() as sftp:
                with self.assertRaises(asyncssh.SFTPOpUnsupported):  # asyncssh asks only when offered
                    await sftp.statvfs("/")
                await sftp.mkdir("/still")
        self.assertEqual(server.command("disk"), "OK disk real statvfs=0 full=0")

    async def test_reply_delay_holds_replies_and_logs_their_order(self):
        server = self.start("--reply-delay-ms", "300")
        async with await connect(server.port) as conn:
            async with conn.start_sftp_client() as sftp:
                loop = asyncio.get_running_loop()
                began = loop.time()
                await sftp.mkdir("/d")
                self.assertGreaterEqual(loop.time() - began, 0.3)
                # Two requests sent together are both read before the first
                # is answered; one sent after an answer is read after it.
                await asyncio.gather(sftp.stat("/d"), sftp.stat("/"))
                await sftp.stat("/d")
        events = re.findall(r"sftp session 1 (request|reply) type=(\d+)", (Path(self.tmp.name) / "s0" / "server.log").read_text())
        kinds = [(e, int(t)) for e, t in events if t not in ("1", "2")]  # INIT and VERSION aside
        self.assertEqual(kinds, [("request", 14), ("reply", 101), ("request", 17), ("request", 17),
                                 ("reply", 105), ("reply", 105), ("request", 17), ("reply", 105)])
        self.assertIn("request type=14 id=0 path=/d", (Path(self.tmp.name) / "s0" / "server.log").read_text())

    async def test_bad_commands_are_refused(self):
        server = self.start()
        for line in ("", "bogus", "fault", "fault melt", "fault cut-after-bytes", "fault cut-after-bytes -1",
                     "fault cut-after-bytes x", "fault wrong-size 5", "fault wrong-size conns 0",
                     "fault refuse-login conns", "damage", "damage ../escape", "damage /abs",
                     "deny-writes", "deny-writes a/../..", "disk free", "disk free -1", "disk empty 5"):
            with self.subTest(line=line):
                self.assertTrue(server.command(line).startswith("ERR "))
        self.assertEqual(server.command("stats"), "OK conns=0 logins=0 written=0 refused=0")


class StopTest(ServerCase):
    async def test_stops_on_eof_and_signals(self):
        for how in ("eof", signal.SIGTERM, signal.SIGINT):
            with self.subTest(how=how):
                server = self.start("--verify-delay", "30")
                server.command("fault freeze-after-bytes 0")
                frozen = await connect(server.port)
                live = await connect(server.port)
                async with live.start_sftp_client() as sftp:  # a verification in progress
                    await deliver(sftp, "film", {"a": b"a"}, manifest_for({"a": b"a"}))
                if how == "eof":
                    server.proc.stdin.close()
                else:
                    server.proc.send_signal(how)
                self.assertEqual(server.proc.wait(10), 0)
                frozen.abort()
                live.abort()


if __name__ == "__main__":
    unittest.main()
