#!/usr/bin/env python3
"""A stand-in for the uploader's loopback server, for browser tests of the page.

Serves web/index.html at "/" with the same headers as the program, and an API
under "/api/" behind the same Host and X-Token check, answering from a canned
state view. Tests steer it through "/__fake/..." (no token needed):

  POST /__fake/scenario {"name": "queue"}      load one of SCENARIOS
  POST /__fake/state    {...state view...}     serve exactly this state
  POST /__fake/reply    {"path": "/api/add", "status": 400, "body": {...}}
                                                next replies of that endpoint
  POST /__fake/fail     {"status": 500, "error": "text"} or {} to heal;
                        {"stall": true}: the state reply stops half-way, as
                        from a program stopped while it answered
  POST /__fake/files    {"id": 3, "files": {...}} or {"id": 3, "manifest": "text"}
                                                what /api/jobs/3/files (or
                                                /manifest) answers; 404 for
                                                other ids
  GET  /__fake/log                             requests seen on /api/*
  POST /__fake/reset                           forget the log

The first line on standard output is the origin, e.g. "http://127.0.0.1:41234".
The process ends when its standard input closes or on SIGTERM.
"""

import argparse
import copy
import hmac
import json
import os
import re
import secrets
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CSP = ("default-src 'self'; style-src 'self' 'unsafe-inline'; "
       "script-src 'self' 'unsafe-inline'; connect-src 'self'")

HOST = "sftp.marlivo.example"
ICON = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "assets", "marlivo-uploader.ico")
GB = 1_000_000_000

ACCOUNT = {
    "title": "Aurora Film Distribuzione",
    "event": "Festival 2025 · Selezione ufficiale",
    "expires": "2025-09-30",
}


def base(logged_in, **kw):
    s = {
        "version": "1.0.0",
        "host": HOST,
        "config_error": None,
        "logged_in": logged_in,
        "username": "aurora.film" if logged_in else "",
        "last_user": "",
        "account": copy.deepcopy(ACCOUNT) if logged_in else None,
        "busy": False,
        "jobs": None,
        "portal": "https://portal.marlivo.example",
        "os": "windows",
        "limit_mbit": 0,
        "limit_days": None,
        "limit_from": "",
        "limit_to": "",
        "limit_now_mbit": 0,
        "limit_changes_at": 0,
    }
    s.update(kw)
    return s


def job(id, status, **kw):
    j = {
        "id": id, "name": "", "source": "", "kind": "", "status": status,
        "phase": "", "message": "", "current": "", "files": 0, "total": 0,
        "sent": 0, "speed": 0.0, "eta": 0, "note": "", "remote_dir": "",
        "forced": None,
    }
    j.update(kw)
    if j["name"] and not j["source"]:
        j["source"] = "D:\\Consegne\\" + j["name"]
    if j["name"] and not j["remote_dir"]:
        j["remote_dir"] = "/incoming/aurora.film/" + j["name"]
    return j


def report(status, summary, messages=None, bad_files=None, dcp=None):
    return {
        "status": status, "summary": summary, "manifest_sha256": "9" * 64,
        "messages": messages, "bad_files": bad_files, "dcp": dcp,
    }


FTR = "LaValle_FTR-1_F_IT-XX_IT_51_2K_AURF_20250612_LAB_SMPTE_OV"
FTR_EN = "LaValle_FTR-1_F_IT-EN_IT_51_2K_AURF_20250612_LAB_SMPTE_VF"
TLR = "Notturno_TLR-2_F_IT-XX_IT_51_2K_AURF_20250520_LAB_SMPTE_OV"
TSR = "Festival_Teaser_TSR-1_F_IT-XX_IT_51_2K_AURF_20250615_LAB_SMPTE_VF"


def queue_jobs():
    return [
        job(1, "scanning", source="D:\\Consegne\\Trailer_Estate_2025"),
        job(2, "queued", name=FTR, kind="dcp", files=14, total=187_420_551_904,
            message="DCP riconosciuto (ASSETMAP presente)",
            note="Versione definitiva, sottotitoli EN a parte"),
        job(3, "uploading", name=TLR, kind="dcp", files=9, total=3_512_004_112,
            sent=1_480_220_776, speed=41_250_000.0, eta=49, connections=4, phase="Caricamento",
            current="Notturno_TLR_j2c_r01.mxf"),
        job(4, "verifying", name="Girasoli_FTR-1_S_IT-XX_IT_51_4K_AURF_20250601_LAB_SMPTE_OV",
            kind="dcp", files=22, total=245_812_003_004, sent=245_812_003_004,
            phase="Verifica in corso sul server (hash di ogni file)"),
        job(5, "ok", name="Intervista_regista_ProRes422HQ.mov", kind="files",
            files=1, total=18_340_114_002, sent=18_340_114_002,
            message="1 file verificato, nessun problema",
            report=report("ok", "1 file verificato, nessun problema")),
        job(6, "warning", name="Cortometraggio_SHR-1_F_IT-XX_IT_20_2K_AURF_20250410_LAB_SMPTE_OV",
            kind="dcp", files=7, total=9_210_300_550, sent=9_210_300_550,
            message="DCP verificato con 1 avviso",
            report=report("warning", "DCP verificato con 1 avviso",
                          messages=[{"level": "warning", "text": "Sottotitoli: font non incorporato",
                                     "path": "sub_it_r1.xml"}],
                          dcp=[{"standard": "SMPTE", "assets_checked": 7,
                                "cpls": [{"title": "Cortometraggio_SHR-1_F_IT-XX_IT_20_2K",
                                          "duration": "00:14:32", "encrypted": False}]}])),
        job(7, "error", name="Promo_ADV-1_F_IT-XX_IT_51_2K_AURF_20250301_LAB_SMPTE_OV",
            kind="dcp", files=6, total=1_204_500_000, sent=1_204_500_000,
            message="2 file non corrispondono al manifest",
            report=report("error", "2 file non corrispondono al manifest",
                          messages=[
                              {"level": "error", "text": "SHA-256 diverso dal manifest", "path": "Promo_j2c_r02.mxf"},
                              {"level": "error", "text": "Dimensione diversa dal manifest", "path": "Promo_pcm_r02.mxf"},
                              {"level": "info", "text": "6 file controllati"},
                              {"level": "warning", "text": "PKL senza firma"},
                          ],
                          bad_files=["Promo_j2c_r02.mxf", "Promo_pcm_r02.mxf"])),
        job(8, "failed", name="Backstage_materiali.mov", kind="files", files=1,
            total=4_020_112_000, sent=802_000_000,
            message="Connessione interrotta: il server non risponde (tentativi esauriti)"),
        job(9, "cancelled", name="Spot_30s_v3.mov", kind="files", files=1,
            total=640_220_000, sent=120_000_000, message="Caricamento annullato"),
        job(10, "uploading", name=TSR, kind="dcp", files=5, total=2_400_512_000,
            sent=600_128_000, phase="Connessione interrotta, riprovo tra 60 s (tentativo 5/6)",
            message="impossibile creare la cartella sul server: /" + TSR + ": permesso negato"),
    ]


def night_jobs():
    """A delivery waiting out an outage, one paused, one between retries."""
    return [
        job(21, "waiting", name=FTR, kind="dcp", files=14, total=187_420_551_904, sent=96_004_551_100,
            phase="In attesa del server dalle 02:40", retry_in=42,
            message="Connessione interrotta: il server non risponde"),
        job(22, "uploading", name=TLR, kind="dcp", files=9, total=3_512_004_112, sent=1_480_220_776,
            phase="Connessione interrotta, riprovo tra 20 s (tentativo 3/6)", retry_in=17,
            message="Connessione interrotta: connessione al server chiusa"),
        job(23, "paused", name=TSR, kind="dcp", files=5, total=2_400_512_000, sent=600_128_000,
            message="In pausa: riprende da quanto già caricato"),
        job(24, "queued", name="Backstage_materiali.mov", kind="files", files=1, total=4_020_112_000),
    ]


def report_jobs():
    return [
        job(11, "ok", name=FTR, kind="dcp", files=14, total=187_420_551_904,
            sent=187_420_551_904, message="DCP verificato: 12 asset controllati",
            report=report("ok", "DCP verificato: 12 asset controllati", dcp=[
                {"standard": "SMPTE", "assets_checked": 12, "cpls": [
                    {"title": FTR, "duration": "01:48:32", "encrypted": True},
                    {"title": FTR_EN, "duration": "01:48:32", "encrypted": False},
                ]},
            ])),
        job(12, "warning", name="Archivio_Interop_FTR_2K", kind="dcp", files=9,
            total=96_004_551_100, sent=96_004_551_100, message="DCP Interop verificato con avvisi",
            report=report("warning", "DCP Interop verificato con avvisi",
                          messages=[{"level": "warning", "text": "Standard Interop: consigliato SMPTE"}],
                          dcp=[{"standard": "Interop", "assets_checked": 9, "cpls": [
                              {"title": "Archivio_FTR_2K_IOP", "duration": "01:31:05", "encrypted": False}]}])),
    ]


def files_jobs():
    """A delivery part-way and one verified with a damaged file, for the file view."""
    return [
        job(31, "uploading", name=TLR, kind="dcp", files=6, total=3_512_004_112, sent=1_980_220_776,
            speed=41_250_000.0, eta=37, connections=1, phase="Caricamento", current="Notturno_TLR_pcm_r01.mxf",
            elapsed=48, avg_speed=40_100_000.0),
        job(32, "error", name="Promo_ADV-1_F_IT-XX_IT_51_2K_AURF_20250301_LAB_SMPTE_OV", kind="dcp", files=5,
            total=1_204_500_000, sent=1_204_500_000, elapsed=31, avg_speed=38_855_000.0,
            message="Verifica fallita: 1 file su 5 non integri",
            report=report("error", "Verifica fallita: 1 file su 5 non integri",
                          messages=[{"level": "error", "text": "SHA-256 non corrispondente", "path": "Promo_j2c_r02.mxf"}],
                          bad_files=["Promo_j2c_r02.mxf"])),
    ]


def files_views():
    tlr = [("ASSETMAP.xml", 1_204, 1_204, "sent"), ("PKL_9f2c.xml", 3_410, 3_410, "sent"),
           ("CPL_Notturno_TLR.xml", 8_816, 8_816, "sent"), ("Notturno_TLR_j2c_r01.mxf", 1_860_004_112, 1_860_004_112, "sent"),
           ("Notturno_TLR_pcm_r01.mxf", 1_651_986_570, 120_203_234, "sending"), ("VOLINDEX.xml", 200, 0, "waiting")]
    promo = [("ASSETMAP.xml", 1_120, "verified", ""), ("PKL_1a7e.xml", 2_990, "verified", ""),
             ("CPL_Promo_ADV.xml", 7_002, "verified", ""),
             ("Promo_j2c_r02.mxf", 1_004_480_000, "error", "SHA-256 non corrispondente"),
             ("Promo_pcm_r02.mxf", 200_008_888, "verified", "")]
    files = {
        "31": {"id": 31, "status": "uploading", "files": [
            {"path": p, "size": size, "sent": sent, "state": st} for p, size, sent, st in tlr]},
        "32": {"id": 32, "status": "error", "files": [
            dict({"path": p, "size": size, "sent": size, "state": st}, **({"result": r} if r else {}))
            for p, size, st, r in promo]},
    }
    manifest = json.dumps({
        "format": "marlivo-transfer/1", "kind": "dcp", "name": "Promo_ADV-1_F_IT-XX_IT_51_2K_AURF_20250301_LAB_SMPTE_OV",
        "files": [{"path": p, "size": size, "sha256": "%064x" % (i * 7919 + 1)} for i, (p, size, _, _) in enumerate(promo)],
    }, indent=2) + "\n"
    return files, {"32": manifest}


SCENARIO_FILES = {"files": files_views}

SCENARIOS = {
    "signed_out": lambda: base(False),
    "signed_out_last_user": lambda: base(False, last_user="aurora.film"),
    "empty": lambda: base(True),
    "queue": lambda: base(True, busy=True, jobs=queue_jobs()),
    "report": lambda: base(True, jobs=report_jobs()),
    "night": lambda: base(True, busy=True, jobs=night_jobs()),
    "files": lambda: base(True, busy=True, jobs=files_jobs()),
}

AUTH_FAILED = "Utente o password non validi, oppure account scaduto"
PASSWORD = "secret"


class Fake:
    def __init__(self, token, page_path):
        self.token = token
        self.page_path = page_path
        self.lock = threading.Lock()
        self.state = SCENARIOS["signed_out"]()
        self.replies = {}
        self.fail = None
        self.log = []
        self.files = {}      # job id -> reply of /api/jobs/{id}/files
        self.manifests = {}  # job id -> text of /api/jobs/{id}/manifest


JOB_ROUTE = re.compile(r"^/api/jobs/([^/]*)/(files|manifest)$")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-uploader"

    def log_message(self, fmt, *args):  # keep test output clean
        pass

    @property
    def fake(self):
        return self.server.fake

    def send(self, status, body, ctype="application/json", extra=None):
        data = body if isinstance(body, bytes) else body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def send_json(self, status, value):
        self.send(status, json.dumps(value, ensure_ascii=False) + "\n",
                  extra={"Cache-Control": "no-store"})

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def do_GET(self):
        self.route()

    def do_POST(self):
        self.route()

    def route(self):
        path = self.path.split("?", 1)[0]
        raw = self.read_body()
        if path.startswith("/__fake/"):
            return self.control(path[len("/__fake/"):], raw)
        if path.startswith("/api/") and (path in API or JOB_ROUTE.match(path)):
            return self.api(path, raw)
        if path == "/favicon.ico":
            with open(ICON, "rb") as f:
                return self.send(200, f.read(), "image/x-icon")
        if path == "/":
            with open(self.fake.page_path, "rb") as f:
                page = f.read()
            return self.send(200, page, "text/html; charset=utf-8",
                             {"Cache-Control": "no-store", "Content-Security-Policy": CSP})
        self.send(404, "404 page not found\n", "text/plain; charset=utf-8")

    def allowed(self):
        port = self.server.server_address[1]
        host_ok = self.headers.get("Host") in (f"127.0.0.1:{port}", f"localhost:{port}")
        given = (self.headers.get("X-Token") or "").encode()
        return host_ok and hmac.compare_digest(given, self.fake.token.encode())

    def api(self, path, raw):
        fake = self.fake
        with fake.lock:
            fake.log.append({
                "method": self.command, "path": path,
                "token": self.headers.get("X-Token"),
                "content_type": self.headers.get("Content-Type"),
                "body": raw.decode("utf-8", "replace") if raw else None,
            })
        if not self.allowed():
            return self.send(403, "forbidden\n", "text/plain; charset=utf-8",
                             {"X-Content-Type-Options": "nosniff"})
        if path == "/api/state":
            with fake.lock:
                fail = fake.fail
                if not fail:
                    return self.send_json(200, fake.state)
                if not fail.get("stall"):
                    return self.send_json(fail.get("status", 500), {"error": fail.get("error", "")})
                data = (json.dumps(fake.state) + "\n").encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[:len(data) // 2])
            self.wfile.flush()
            threading.Event().wait(6)  # past the page's own time-out
            self.close_connection = True
            return
        route = JOB_ROUTE.match(path)
        if route:
            with fake.lock:
                canned = fake.replies.get(path)
                if canned is not None:
                    return self.send_json(canned.get("status", 200), canned.get("body", {"ok": True}))
                id, what = route.group(1), route.group(2)
                table = fake.files if what == "files" else fake.manifests
                if id not in table:
                    return self.send_json(404, {"error": "consegna non trovata"})
                if what == "files":
                    return self.send_json(200, table[id])
                return self.send(200, table[id], extra={"Cache-Control": "no-store"})
        if self.command != "POST":
            return self.send_json(400, {"error": "metodo non ammesso"})
        try:
            body = json.loads(raw.decode() or "null")
        except ValueError as e:
            return self.send_json(400, {"error": str(e)})
        if body is None:
            return self.send_json(400, {"error": "EOF"})
        with fake.lock:
            canned = fake.replies.get(path)
        if canned is not None:
            return self.send_json(canned.get("status", 200), canned.get("body", {"ok": True}))
        return API[path](self, body if isinstance(body, dict) else {})

    def control(self, what, raw):
        fake = self.fake
        arg = json.loads(raw.decode() or "{}") if raw else {}
        with fake.lock:
            if what == "scenario":
                fake.state = SCENARIOS[arg["name"]]()
                if arg["name"] in SCENARIO_FILES:
                    fake.files, fake.manifests = SCENARIO_FILES[arg["name"]]()
            elif what == "state":
                fake.state = arg
            elif what == "reply":
                if arg.get("clear"):
                    fake.replies.pop(arg["path"], None)
                else:
                    fake.replies[arg["path"]] = arg
            elif what == "fail":
                fake.fail = arg or None
            elif what == "files":
                id = str(arg["id"])
                if "files" in arg:
                    fake.files[id] = arg["files"]
                if "manifest" in arg:
                    fake.manifests[id] = arg["manifest"]
            elif what == "reset":
                fake.log = []
                fake.files = {}
                fake.manifests = {}
                fake.replies = {}
                fake.fail = None
            elif what == "log":
                return self.send_json(200, fake.log)
            else:
                return self.send_json(404, {"error": "unknown control " + what})
        self.send_json(200, {"ok": True})


def api_login(h, body):
    if str(body.get("username", "")).strip() == "" or body.get("password", "") == "":
        return h.send_json(400, {"error": "inserisci utente e password"})
    if body.get("password") != PASSWORD:
        return h.send_json(400, {"error": AUTH_FAILED})
    with h.fake.lock:
        user = str(body["username"]).strip()
        h.fake.state.update(logged_in=True, username=user, last_user=user,
                            account=copy.deepcopy(ACCOUNT))
    h.send_json(200, {"ok": True})


def api_logout(h, body):
    with h.fake.lock:
        h.fake.state.update(logged_in=False, username="", account=None)
    h.send_json(200, {"ok": True})


def api_add(h, body):
    paths = [p.strip() for p in str(body.get("path", "")).replace("\r", "").split("\n") if p.strip()]
    h.send_json(200, {"added": len(paths), "errors": None})


def api_pick(h, body):
    h.send_json(200, {"added": 0, "errors": None})


def api_language(h, body):
    lang = body.get("language", "")
    if lang not in ("", "it", "en"):
        return h.send_json(400, {"error": f"lingua non valida: {lang}"})
    with h.fake.lock:
        h.fake.state["language"] = lang
    h.send_json(200, {"ok": True})


def api_ok(h, body):
    h.send_json(200, {"ok": True})


API = {
    "/api/ping": api_ok,
    "/api/state": None,
    "/api/login": api_login,
    "/api/logout": api_logout,
    "/api/pick": api_pick,
    "/api/add": api_add,
    "/api/remove": api_ok,
    "/api/note": api_ok,
    "/api/start": api_ok,
    "/api/cancel": api_ok,
    "/api/pause": api_ok,
    "/api/resume": api_ok,
    "/api/retry": api_ok,
    "/api/limit": api_ok,
    "/api/language": api_language,
    "/api/quit": api_ok,
}


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # A tab closed in the middle of a reply is not a fault of the page.
        if isinstance(sys.exc_info()[1], ConnectionError):
            return
        super().handle_error(request, client_address)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--token", default=secrets.token_hex(24))
    ap.add_argument("--page", default=os.path.join(here, "..", "..", "web", "index.html"))
    ap.add_argument("--scenario", default="signed_out", choices=sorted(SCENARIOS))
    args = ap.parse_args()

    srv = Server(("127.0.0.1", 0), Handler)
    srv.fake = Fake(args.token, args.page)
    srv.fake.state = SCENARIOS[args.scenario]()
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    print(f"http://127.0.0.1:{srv.server_address[1]}", flush=True)

    # Run until the parent closes our standard input (or kills us).
    try:
        sys.stdin.read()
    except KeyboardInterrupt:
        pass
    srv.shutdown()


if __name__ == "__main__":
    main()
