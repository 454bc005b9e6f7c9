#!/usr/bin/python3
"""Local delivery server for tests and demos.

An SSH/SFTP server on the loopback interface: each user is confined to
ROOT/<user>/, signs in by password or keyboard-interactive, and every
manifest closed after writing starts a background verification that writes
the report next to it.  Faults are switched on at run time, one command per
line on stdin, each answered by one line starting with OK or ERR.

Prints "READY port=<port> fingerprint=SHA256:<...>" once listening; stops on
stdin EOF, SIGTERM or SIGINT.
"""

import warnings

warnings.filterwarnings("ignore")

import argparse  # noqa: E402
import asyncio  # noqa: E402
import hashlib  # noqa: E402
import hmac  # noqa: E402
import ipaddress  # noqa: E402
import json  # noqa: E402
import logging  # noqa: E402
import os  # noqa: E402
import posixpath  # noqa: E402
import signal  # noqa: E402
import socket  # noqa: E402
import stat  # noqa: E402
import struct  # noqa: E402
import sys  # noqa: E402
import threading  # noqa: E402
from pathlib import Path  # noqa: E402

import asyncssh  # noqa: E402
from asyncssh.connection import SSHServerConnection  # noqa: E402
from asyncssh.constants import (FILEXFER_TYPE_REGULAR, FXF_APPEND, FXF_CREAT,  # noqa: E402
                                 FXF_TRUNC, FXF_WRITE)
from asyncssh.sftp import SFTPServerHandler  # noqa: E402

from verification import (MANIFEST, REPORT, Superseded, flip_byte,  # noqa: E402
                          verify_delivery, write_json_atomic)

# The fault switches reach into asyncssh's connection internals (transport,
# global request queue); they were written against this release.
PINNED_ASYNCSSH = "2.10.1"
INTERNALS = ("_service_next_global_request", "_process_keepalive_at_openssh_dot_com_global_request")

KEY_ALGORITHMS = {"ed25519": "ssh-ed25519", "ecdsa": "ecdsa-sha2-nistp256", "rsa": "ssh-rsa"}
ACCOUNT_FILE = "_marlivo_account.json"
ACCOUNT_MEMBERS = ("title", "event", "expires")
# fault name -> does it take a numeric argument
FAULTS = {"cut-after-bytes": True, "freeze-after-bytes": True, "no-keepalive": False,
          "refuse-login": False, "wrong-size": False, "fail-writes": False, "slow-writes": True,
          "hold-writes-after-bytes": True, "conn-rate": True}
STATVFS_EXTENSIONS = (b"statvfs@openssh.com", b"fstatvfs@openssh.com")
BLOCK = 4096  # block size of the simulated disk's statvfs figures

log = logging.getLogger("delivery")


class ConnState:
    """What the server knows about one accepted connection."""

    def __init__(self, number, faults):
        self.number = number
        self.faults = faults  # fault name -> argument (or None)
        self.received = 0     # WRITE payload bytes that reached this connection
        self.frozen = False
        self.conn = None
        self.rate_next = 0.0  # conn-rate: when this connection's next WRITE may be answered


class App:
    def __init__(self, args, users):
        self.args = args
        self.root = Path(args.root).resolve()
        self.users = users
        self.methods = set(args.auth)
        self.pending = []        # [fault name, argument, connections left]
        self.damage = []         # relative paths to damage at the next verification
        self.states = {}         # connection -> ConnState
        self.accepted = self.logins = self.written = 0
        self.refused = 0         # WRITE requests turned down by the fail-writes fault
        self.denied = []         # relative paths below which writing is refused (deny-writes)
        self.disk = None         # None: the real file system; else "free" or "fills-after"
        self.disk_left = 0       # WRITE bytes the simulated disk still takes
        self.disk_full_writes = 0  # WRITEs failed for lack of room
        self.statvfs_calls = 0   # statvfs@openssh.com requests answered
        self.sessions = 0        # SFTP sessions opened (one per SSH channel)
        self.writing_sessions = 0  # of which received at least one WRITE
        self.generation = {}     # delivery folder -> number of the newest manifest
        self.locks = {}
        self.tasks = set()
        self.stopping = False
        self.stop_event = asyncio.Event()

    # ----------------------------------------------------- connections
    def accept(self, conn):
        self.accepted += 1
        faults = {}
        for item in self.pending:
            faults[item[0]] = item[1]
            item[2] -= 1
        self.pending = [p for p in self.pending if p[2] > 0]
        state = ConnState(self.accepted, faults)
        state.conn = conn
        self.states[conn] = state
        log.info("conn %d accepted%s", state.number, f" faults={faults}" if faults else "")
        return state

    def check_password(self, state, user, password):
        if "refuse-login" in state.faults:
            log.info("conn %d: sign-in of %s refused by fault", state.number, user)
            return False
        expected = self.users.get(user)
        ok = expected is not None and hmac.compare_digest(expected.encode(), password.encode())
        log.info("conn %d: sign-in of %s %s", state.number, user, "accepted" if ok else "refused")
        return ok

    def freeze(self, state):
        """Stop reading from the socket; pending requests are never answered."""
        state.frozen = True
        transport = state.conn._transport
        if transport is not None:
            transport.pause_reading()
        log.info("conn %d frozen", state.number)

    def cut(self, state):
        """Hard close: RST instead of an orderly shutdown."""
        sock = state.conn.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        log.info("conn %d cut after %d bytes", state.number, state.received)
        state.conn.abort()

    # ---------------------------------------------------- verification
    def manifest_closed(self, path):
        if self.stopping:
            return
        folder = path.parent
        gen = self.generation[folder] = self.generation.get(folder, 0) + 1
        task = asyncio.get_running_loop().create_task(self.verify(folder, path, gen))
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)

    async def verify(self, folder, path, gen):
        def superseded():
            return self.stopping or self.generation.get(folder) != gen

        async with self.locks.setdefault(folder, asyncio.Lock()):
            if superseded():
                return
            digest = None
            try:
                data = await asyncio.to_thread(path.read_bytes)
                digest = hashlib.sha256(data).hexdigest()
                report_path = folder / REPORT
                if self.args.report_running:
                    await asyncio.to_thread(write_json_atomic, report_path,
                                            {"status": "running", "manifest_sha256": digest})
                if self.args.verify_delay > 0:
                    await asyncio.sleep(self.args.verify_delay)
                self.apply_damage(folder)  # on the loop: `clear` edits the same list
                report = await asyncio.to_thread(verify_delivery, str(folder), data, digest, superseded)
                if not superseded():
                    await asyncio.to_thread(write_json_atomic, report_path, report)
                    log.info("verified %s: %s (%s)", folder.relative_to(self.root),
                             report["status"], report["summary"])
            except Superseded:
                pass
            except Exception as e:  # the client waits for a final report: always give one
                log.exception("verification of %s failed", folder)
                if digest is not None and not superseded():
                    await asyncio.to_thread(write_json_atomic, folder / REPORT, {
                        "status": "error", "summary": "Verifica fallita: errore del server",
                        "manifest_sha256": digest,
                        "messages": [{"level": "error", "text": f"errore del server: {e}"}],
                        "bad_files": []})

    def apply_damage(self, folder):
        for rel in list(self.damage):
            target = folder / rel
            if target.is_file() and flip_byte(target):
                self.damage.remove(rel)
                log.info("damaged %s", target.relative_to(self.root))

    # -------------------------------------------------------- commands
    def command(self, line):
        words = line.split()
        if not words:
            return "ERR empty command"
        cmd = words[0]
        if cmd == "stats":
            return f"OK conns={self.accepted} logins={self.logins} written={self.written} refused={self.refused}"
        if cmd == "sessions":
            return f"OK sessions={self.sessions} writing={self.writing_sessions}"
        if cmd == "clear":
            self.pending.clear()
            self.damage.clear()
            self.denied.clear()
            self.disk = None
            return "OK cleared"
        if cmd == "deny-writes":
            rel = line.strip()[len("deny-writes"):].strip().strip("/")
            if not rel or ".." in rel.split("/"):
                return "ERR usage: deny-writes RELPATH"
            self.denied.append(rel)
            return f"OK deny-writes {rel}"
        if cmd == "disk":
            return self.disk_command(words[1:])
        if cmd == "damage":
            rel = line.strip()[len("damage"):].strip()
            if not rel or rel.startswith("/") or ".." in rel.split("/"):
                return "ERR usage: damage RELPATH"
            self.damage.append(rel)
            return f"OK damage {rel}"
        if cmd == "fault":
            return self.fault(words[1:])
        return f"ERR unknown command: {cmd}"

    def disk_command(self, words):
        if words == ["real"]:
            self.disk = None
        elif len(words) == 2 and words[0] in ("free", "fills-after") and words[1].isdigit():
            self.disk, self.disk_left = words[0], int(words[1])
        elif words:
            return "ERR usage: disk [real|free N|fills-after N]"
        state = "real" if self.disk is None else f"{self.disk} {self.disk_left}"
        return f"OK disk {state} statvfs={self.statvfs_calls} full={self.disk_full_writes}"

    def vfs(self, real):
        """What statvfs reports: the real figures, or the simulated disk's."""
        if self.args.no_statvfs:  # asked for all the same: counted, and turned down
            raise asyncssh.SFTPOpUnsupported("statvfs not supported")
        if self.disk != "free":
            return real()
        blocks = self.disk_left // BLOCK
        return asyncssh.SFTPVFSAttrs(bsize=BLOCK, frsize=BLOCK, blocks=blocks + 1, bfree=blocks, bavail=blocks,
                                     files=1000, ffree=1000, favail=1000, fsid=0, flags=0, namemax=255)

    def take_room(self, n):
        """The simulated disk takes n WRITE bytes, or fails the WRITE as a full disk does."""
        if self.disk is None:
            return
        if n > self.disk_left:
            self.disk = "free"  # a disk that filled up stays full, reporting what is left
            self.disk_full_writes += 1
            raise asyncssh.SFTPFailure("no space left on device")
        self.disk_left -= n

    def fault(self, words):
        if not words or words[0] not in FAULTS:
            return "ERR usage: fault " + "|".join(FAULTS) + " [N] [conns K]"
        name, rest = words[0], words[1:]
        arg = None
        try:
            if FAULTS[name]:
                arg = int(rest.pop(0))
                if arg < 0:
                    raise ValueError
            conns = 1
            if rest[:1] == ["conns"] and len(rest) == 2:
                conns = int(rest[1])
                rest = []
            if rest or conns < 1:
                raise ValueError
        except (ValueError, IndexError):
            return f"ERR bad arguments for fault {name}"
        self.pending.append([name, arg, conns])
        log.info("fault %s %s armed for %d connection(s)", name, arg, conns)
        return f"OK fault {name}{'' if arg is None else f' {arg}'} conns {conns}"


class DeliverySSHServer(asyncssh.SSHServer):
    def __init__(self, app):
        self.app = app
        self.state = None

    def connection_made(self, conn):
        self.state = self.app.accept(conn)

    def connection_lost(self, exc):
        self.app.states.pop(self.state.conn, None)
        log.info("conn %d closed%s", self.state.number, f": {exc}" if exc else "")

    def begin_auth(self, username):
        return True

    def password_auth_supported(self):
        return "password" in self.app.methods

    def validate_password(self, username, password):
        return self.app.check_password(self.state, username, password)

    def kbdint_auth_supported(self):
        return "kbdint" in self.app.methods

    def get_kbdint_challenge(self, username, lang, submethods):
        return "", "", "", [("Password: ", False)]

    def validate_kbdint_response(self, username, responses):
        return bool(responses) and all(
            self.app.check_password(self.state, username, r) for r in responses)

    def auth_completed(self):
        self.app.logins += 1
        if self.state.faults.get("freeze-after-bytes") == 0:
            self.app.freeze(self.state)


class DeliverySFTPServer(asyncssh.SFTPServer):
    def __init__(self, chan, app):
        self.app = app
        self.state = app.states[chan.get_connection()]
        self.wrote = False
        app.sessions += 1
        self.home = app.root / chan.get_extra_info("username")
        self.home.mkdir(parents=True, exist_ok=True)
        super().__init__(chan, chroot=os.fsencode(self.home))

    # -------------------------------------------- folders one may not write to
    def _check_writable(self, local):
        """Refuse, as a folder the account may not write to, below a deny-writes path."""
        local = Path(os.fsdecode(local))
        for rel in self.app.denied:
            base = self.home / rel
            if local == base or base in local.parents:
                log.info("conn %d: writing %s refused (deny-writes)", self.state.number, local)
                raise asyncssh.SFTPPermissionDenied("permission denied")

    def open(self, path, pflags, attrs):
        if pflags & (FXF_WRITE | FXF_CREAT | FXF_TRUNC | FXF_APPEND):
            self._check_writable(self.map_path(path))
        return super().open(path, pflags, attrs)

    def mkdir(self, path, attrs):
        local = self.map_path(path)
        if not os.path.exists(local):  # an existing folder fails as it would anyway
            self._check_writable(local)
        return super().mkdir(path, attrs)

    def setstat(self, path, attrs):
        self._check_writable(self.map_path(path))
        return super().setstat(path, attrs)

    def remove(self, path):
        self._check_writable(self.map_path(path))
        return super().remove(path)

    def rename(self, oldpath, newpath):
        self._check_writable(self.map_path(oldpath))
        self._check_writable(self.map_path(newpath))
        return super().rename(oldpath, newpath)

    # ---------------------------------------------------------- free space
    def statvfs(self, path):
        self.app.statvfs_calls += 1
        return self.app.vfs(lambda: super(DeliverySFTPServer, self).statvfs(path))

    def fstatvfs(self, file_obj):
        self.app.statvfs_calls += 1
        return self.app.vfs(lambda: super(DeliverySFTPServer, self).fstatvfs(file_obj))

    def close(self, file_obj):
        manifest = file_obj.writable() and os.path.basename(os.fsdecode(file_obj.name)) == MANIFEST
        super().close(file_obj)
        if manifest:
            self.app.manifest_closed(Path(os.fsdecode(file_obj.name)))

    async def write(self, file_obj, offset, data):
        app, st = self.app, self.state
        if "slow-writes" in st.faults:
            await asyncio.sleep(st.faults["slow-writes"] / 1000)
        if st.faults.get("conn-rate"):
            # All channels of the connection share one rate, as one TCP
            # connection held to its own congestion window would.
            now = asyncio.get_running_loop().time()
            st.rate_next = max(st.rate_next, now) + len(data) / st.faults["conn-rate"]
            await asyncio.sleep(st.rate_next - now)
        if "fail-writes" in st.faults:
            app.refused += 1
            raise asyncssh.SFTPFailure("write refused")
        self._check_writable(file_obj.name)
        app.take_room(len(data))
        # Cut or freeze once the threshold is crossed, after writing the bytes
        # up to it, so the file on disk holds exactly the threshold's worth.
        limits = [st.faults[f] for f in ("cut-after-bytes", "freeze-after-bytes", "hold-writes-after-bytes")
                  if f in st.faults]
        limit = min(limits) if limits else None
        if limit is not None and st.received + len(data) >= limit:
            part = data[:max(0, limit - st.received)]
            if part:
                super().write(file_obj, offset, part)
                app.written += len(part)
            st.received += len(part)
            if st.faults.get("cut-after-bytes") == limit:
                app.cut(st)
            elif st.faults.get("hold-writes-after-bytes") == limit:
                # This write is never answered, and the session takes no
                # further request; the connection and its keep-alives go on.
                log.info("conn %d: writes held after %d bytes", st.number, st.received)
                await app.stop_event.wait()
            else:
                app.freeze(st)
                await app.stop_event.wait()
            raise asyncssh.SFTPConnectionLost("connection dropped")
        n = super().write(file_obj, offset, data)
        if not self.wrote:
            self.wrote = True
            app.writing_sessions += 1
        st.received += len(data)
        app.written += len(data)
        return n

    def _resize(self, attrs):
        if "wrong-size" not in self.state.faults:
            return attrs
        if isinstance(attrs, os.stat_result):
            attrs = asyncssh.SFTPAttrs.from_local(attrs)
        if attrs.size is not None and attrs.type == FILEXFER_TYPE_REGULAR:
            attrs.size += 1
        return attrs

    def stat(self, path):
        return self._resize(super().stat(path))

    def lstat(self, path):  # listings take their sizes from here too
        return self._resize(super().lstat(path))

    def fstat(self, file_obj):
        return self._resize(super().fstat(file_obj))


def install_keepalive_switch(app):
    """Let a faulted or frozen connection swallow keepalive@openssh.com."""
    original = SSHServerConnection._process_keepalive_at_openssh_dot_com_global_request

    def handler(conn, packet):
        st = app.states.get(conn)
        if st is not None and (st.frozen or "no-keepalive" in st.faults):
            packet.check_end()
            conn._global_request_queue.pop(0)  # drop it without any reply
            if conn._global_request_queue:
                conn._service_next_global_request()
            log.info("conn %d: keepalive left unanswered", st.number)
            return
        original(conn, packet)

    SSHServerConnection._process_keepalive_at_openssh_dot_com_global_request = handler


# ------------------------------------------------------------- start-up

def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--root", required=True, help="folder holding one sub-folder per user")
    p.add_argument("--listen", default="127.0.0.1", help="loopback address to listen on")
    p.add_argument("--port", type=int, default=0, help="0 lets the system choose")
    p.add_argument("--host-key", help="private key file, created when missing")
    p.add_argument("--host-key-type", choices=sorted(KEY_ALGORITHMS), default="ed25519")
    p.add_argument("--user", action="append", default=[], metavar="NAME:PASSWORD")
    p.add_argument("--accounts", help="JSON file: {name: {password, title, event, expires}}")
    p.add_argument("--auth", default="password,kbdint", type=lambda s: s.split(","),
                   help="sign-in methods offered: password, kbdint or both")
    p.add_argument("--verify-delay", type=float, default=0.0, metavar="SECONDS")
    p.add_argument("--report-running", action=argparse.BooleanOptionalAction, default=True)
    p.add_argument("--no-statvfs", action="store_true",
                   help="do not offer statvfs@openssh.com (free space), as some servers do not")
    p.add_argument("--no-stdin", action="store_true",
                   help="ignore stdin (no commands, no stop on EOF)")
    p.add_argument("--log", help="plain debug log file")
    p.add_argument("--reply-delay-ms", type=float, default=0, metavar="MS",
                   help="hold each SFTP reply this long, and log every SFTP request and reply")
    args = p.parse_args(argv)
    if not set(args.auth) <= {"password", "kbdint"} or not args.auth:
        p.error("--auth takes password, kbdint or both")
    try:
        if not ipaddress.ip_address(args.listen.strip("[]")).is_loopback:
            p.error("--listen must be a loopback address")
    except ValueError:
        p.error("--listen must be a loopback IP address")
    return args


def load_users(args):
    """Passwords by user; writes the account file into each user's root."""
    users, accounts = {}, {}
    if args.accounts:
        with open(args.accounts, encoding="utf-8") as f:
            accounts = json.load(f)
        for name, acc in accounts.items():
            users[name] = str(acc.get("password", ""))
    for entry in args.user:
        name, sep, password = entry.partition(":")
        if not sep:
            sys.exit(f"--user needs NAME:PASSWORD, got {name!r}")
        users[name] = password
    root = Path(args.root)
    root.mkdir(parents=True, exist_ok=True)
    for name in users:
        if not name or name in (".", "..") or "/" in name or "\x00" in name:
            sys.exit(f"invalid user name {name!r}")
        (root / name).mkdir(parents=True, exist_ok=True)
        card = {k: accounts.get(name, {})[k] for k in ACCOUNT_MEMBERS if k in accounts.get(name, {})}
        if card:
            write_json_atomic(root / name / ACCOUNT_FILE, card)
    return users


def load_host_key(args):
    if args.host_key and os.path.exists(args.host_key):
        return asyncssh.read_private_key(args.host_key)
    alg = KEY_ALGORITHMS[args.host_key_type]
    key = asyncssh.generate_private_key(alg, key_size=3072) if alg == "ssh-rsa" \
        else asyncssh.generate_private_key(alg)
    if args.host_key:
        key.write_private_key(args.host_key)
        os.chmod(args.host_key, stat.S_IRUSR | stat.S_IWUSR)
    return key


def check_asyncssh():
    if asyncssh.__version__ != PINNED_ASYNCSSH:
        print(f"warning: written for asyncssh {PINNED_ASYNCSSH}, found {asyncssh.__version__}",
              file=sys.stderr)
    missing = [name for name in INTERNALS if not hasattr(SSHServerConnection, name)]
    if missing:
        sys.exit(f"asyncssh {asyncssh.__version__} lacks {', '.join(missing)}: fault switches need them")


def withhold_statvfs():
    """Leave the free-space extensions out of every SFTP session's VERSION."""
    if not hasattr(SFTPServerHandler, "_extensions"):
        sys.exit(f"asyncssh {asyncssh.__version__} lacks SFTPServerHandler._extensions: --no-statvfs needs it")
    SFTPServerHandler._extensions = [e for e in SFTPServerHandler._extensions if e[0] not in STATVFS_EXTENSIONS]


def hold_replies(seconds):
    """Send every SFTP reply `seconds` after its request was carried out, in
    order, as a server at the end of a long link would be heard; log each
    request as it is read (with the path of an OPEN, MKDIR or STAT, and the
    local file of a WRITE's or CLOSE's handle) and each reply as it leaves.  A request logged
    before the reply to an earlier one was sent was sent without waiting for
    that reply."""
    send, received = SFTPServerHandler.send_packet, SFTPServerHandler.log_received_packet
    sessions = [0]

    def session(handler):
        if not hasattr(handler, "_trace_session"):
            sessions[0] += 1
            handler._trace_session, handler._reply_due = sessions[0], 0.0
        return handler._trace_session

    def log_received(self, pkttype, pktid, packet, *rest, **kw):
        path = ""
        if pkttype in (3, 14, 17):  # OPEN, MKDIR, STAT: the path comes first
            at = packet._idx
            try:
                path = " path=" + packet.get_string().decode("utf-8", "replace")
            except Exception:  # a malformed request is the handler's to refuse
                pass
            packet._idx = at
        elif pkttype in (4, 6):  # CLOSE, WRITE: the file of the handle that comes first
            at = packet._idx
            try:
                file_obj = self._file_handles.get(packet.get_string())
                if file_obj is not None:
                    path = " file=" + os.fsdecode(file_obj.name)
            except Exception:  # a malformed request is the handler's to refuse
                pass
            packet._idx = at
        log.info("sftp session %d request type=%d id=%s%s", session(self), pkttype, pktid, path)
        return received(self, pkttype, pktid, packet, *rest, **kw)

    def send_later(self, pkttype, pktid, *args):
        number = session(self)
        loop = asyncio.get_running_loop()
        self._reply_due = max(loop.time() + seconds, self._reply_due)

        def now():
            log.info("sftp session %d reply type=%d id=%s", number, pkttype, pktid)
            try:
                send(self, pkttype, pktid, *args)
            except Exception:  # the session ended meanwhile
                pass
        loop.call_at(self._reply_due, now)

    SFTPServerHandler.log_received_packet = log_received
    SFTPServerHandler.send_packet = send_later


def read_stdin(loop, app):
    """Feed stdin lines to the event loop; EOF stops the server."""
    for line in sys.stdin:
        loop.call_soon_threadsafe(lambda line=line: print(app.command(line), flush=True))
    loop.call_soon_threadsafe(app.stop_event.set)


async def serve(args):
    users = load_users(args)
    key = load_host_key(args)
    app = App(args, users)
    install_keepalive_switch(app)
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, app.stop_event.set)

    try:
        listener = await asyncssh.listen(
            args.listen.strip("[]"), args.port, server_host_keys=[key],
            server_factory=lambda: DeliverySSHServer(app),
            sftp_factory=lambda chan: DeliverySFTPServer(chan, app),
            allow_scp=False, reuse_address=True)
    except OSError as e:
        sys.exit(f"cannot listen on {args.listen} port {args.port}: {e}")
    port = listener.sockets[0].getsockname()[1]
    print(f"READY port={port} fingerprint={key.get_fingerprint('sha256')}", flush=True)
    log.info("listening on %s port %d, root %s, users %s", args.listen, port, app.root,
             ",".join(sorted(users)))
    if not args.no_stdin:
        threading.Thread(target=read_stdin, args=(loop, app), daemon=True).start()

    await app.stop_event.wait()
    app.stopping = True
    listener.close()
    for conn in list(app.states):
        conn.abort()
    await asyncio.sleep(0)
    log.info("stopped")


def main(argv=None):
    args = parse_args(argv)
    check_asyncssh()
    if args.no_statvfs:
        withhold_statvfs()
    if args.reply_delay_ms > 0:
        hold_replies(args.reply_delay_ms / 1000)
    if args.log:
        logging.basicConfig(filename=args.log, level=logging.INFO,
                            format="%(asctime)s %(name)s %(message)s")
    asyncio.run(serve(args))
    return 0


if __name__ == "__main__":
    sys.exit(main())
