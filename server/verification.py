"""Verification of one delivery folder against its manifest.

Pure, synchronous code: the server runs it in a worker thread so that
hashing never stalls the SSH sessions.  `verify_delivery` returns the final
report as a dict whose keys are already in the order the report is written.
"""

import base64
import hashlib
import json
import os
import xml.etree.ElementTree as ET
from fractions import Fraction

MANIFEST = "_marlivo_manifest.json"
REPORT = "_marlivo_report.json"
RESERVED_PREFIX = "_marlivo_"
CHUNK = 1 << 20

STANDARD_BY_NS = {
    "http://www.smpte-ra.org/schemas/429-7/2006/CPL": "SMPTE",
    "http://www.digicine.com/PROTO-ASDCP-CPL-20040511#": "Interop",
    "http://www.smpte-ra.org/schemas/429-9/2007/AM": "SMPTE",
    "http://www.digicine.com/PROTO-ASDCP-AM-20040311#": "Interop",
}
ASSETMAP_NAMES = ("ASSETMAP.xml", "ASSETMAP")


class Superseded(Exception):
    """A newer manifest arrived for the same folder, or the server is stopping."""


class Check:
    """Collects messages and bad files while a delivery is checked."""

    def __init__(self):
        self.messages = []
        self.bad = []

    def add(self, level, text, path=""):
        msg = {"level": level, "text": text}
        if path:
            msg["path"] = path
        self.messages.append(msg)

    def bad_file(self, path, text):
        self.add("error", text, path)
        if path not in self.bad:
            self.bad.append(path)

    def count(self, level):
        return sum(1 for m in self.messages if m["level"] == level)


# ---------------------------------------------------------------- helpers

def lower_keys(obj):
    """JSON members are matched without regard to letter case."""
    return {str(k).lower(): v for k, v in obj.items()} if isinstance(obj, dict) else {}


def safe_rel(rel):
    """A relative path with '/' separators that stays inside the folder."""
    if not isinstance(rel, str) or not rel or rel.startswith("/") or "\\" in rel:
        return None
    parts = rel.split("/")
    if any(p in ("", ".", "..") for p in parts) or "\x00" in rel:
        return None
    return rel


def hash_file(path, algorithms, stop):
    """Stream a file once through several hash algorithms."""
    hashers = {name: hashlib.new(name) for name in algorithms}
    with open(path, "rb") as f:
        while True:
            block = f.read(CHUNK)
            if not block:
                break
            for h in hashers.values():
                h.update(block)
            if stop():
                raise Superseded()
    return hashers


def flip_byte(path):
    """Damage a file on disk: invert the byte in its middle."""
    size = os.path.getsize(path)
    if size == 0:
        return False
    with open(path, "r+b") as f:
        f.seek(size // 2)
        b = f.read(1)
        f.seek(size // 2)
        f.write(bytes([b[0] ^ 0xFF]))
    return True


def walk_files(folder):
    """Relative paths of every regular file below folder, links not followed."""
    out = []
    for dirpath, dirnames, filenames in os.walk(folder):
        dirnames.sort()
        rel_dir = os.path.relpath(dirpath, folder)
        for name in sorted(filenames):
            rel = name if rel_dir == "." else rel_dir.replace(os.sep, "/") + "/" + name
            out.append(rel)
    return out


def local_name(tag):
    return tag.rsplit("}", 1)[-1]


def namespace(tag):
    return tag[1:].split("}", 1)[0] if tag.startswith("{") else ""


def child_text(elem, name):
    for c in elem:
        if local_name(c.tag) == name:
            return (c.text or "").strip()
    return None


def children(elem, name):
    return [c for c in elem if local_name(c.tag) == name]


def plural(n, one, many):
    return f"{n} {one if n == 1 else many}"


# ------------------------------------------------------------- DCP parts

def find_packages(folder):
    """Folders (relative, '' for the top) holding an ASSETMAP."""
    def assetmap_in(d):
        for name in ASSETMAP_NAMES:
            if os.path.isfile(os.path.join(d, name)):
                return name
        return None

    top = assetmap_in(folder)
    if top:
        return [("", top)]
    found = []
    for entry in sorted(os.scandir(folder), key=lambda e: e.name):
        if entry.is_dir(follow_symlinks=False) and not entry.name.startswith(RESERVED_PREFIX):
            name = assetmap_in(entry.path)
            if name:
                found.append((entry.name, name))
    return found


def cpl_duration(cpl):
    """Sum of the reels' durations as HH:MM:SS:FF at the first reel's rate."""
    total = Fraction(0)
    fps = None
    for reel in cpl.iter():
        if local_name(reel.tag) != "Reel":
            continue
        asset_lists = children(reel, "AssetList")
        assets = list(asset_lists[0]) if asset_lists else []
        # The picture track sets the reel's length; fall back to any timed asset.
        assets.sort(key=lambda a: 0 if "Picture" in local_name(a.tag) else 1)
        for asset in assets:
            dur = child_text(asset, "Duration")
            if dur is None:
                intrinsic = child_text(asset, "IntrinsicDuration")
                if intrinsic is None:
                    continue
                dur = int(intrinsic) - int(child_text(asset, "EntryPoint") or 0)
            rate = (child_text(asset, "EditRate") or "24 1").split()
            num, den = int(rate[0]), int(rate[1]) if len(rate) > 1 else 1
            total += Fraction(int(dur) * den, num)
            if fps is None:
                fps = max(1, round(num / den))
            break
    fps = fps or 24
    secs = int(total)
    frames = int(round((total - secs) * fps))
    return f"{secs // 3600:02d}:{secs // 60 % 60:02d}:{secs % 60:02d}:{frames:02d}"


def parse_xml(path):
    try:
        return ET.parse(path).getroot()
    except (ET.ParseError, OSError):
        return None


def inspect_package(folder, pkg_rel, assetmap_name, check, sha1_wanted):
    """Read ASSETMAP, PKLs and CPLs of one package.

    Fills sha1_wanted with {delivery-relative path: (expected base64 SHA-1, pkg)}
    and returns the report entry; assets_checked is counted later, once hashed.
    """
    def rel_of(p):
        return p if not pkg_rel else pkg_rel + "/" + p

    pkg_dir = os.path.join(folder, pkg_rel) if pkg_rel else folder
    entry = {"standard": "", "assets_checked": 0, "cpls": []}
    am = parse_xml(os.path.join(pkg_dir, assetmap_name))
    if am is None or local_name(am.tag) != "AssetMap":
        check.add("error", "ASSETMAP non leggibile", rel_of(assetmap_name))
        return entry
    entry["standard"] = STANDARD_BY_NS.get(namespace(am.tag), "")

    paths = {}  # asset id -> package-relative path
    pkl_ids = []
    for asset in am.iter():
        if local_name(asset.tag) != "Asset":
            continue
        asset_id = (child_text(asset, "Id") or "").lower()
        chunk = next((c for c in asset.iter() if local_name(c.tag) == "Path"), None)
        path = (chunk.text or "").strip() if chunk is not None else ""
        if path.startswith("file://"):
            path = path[len("file://"):]
        rel = safe_rel(path)
        if rel is None:
            check.add("error", f"percorso non valido nell'ASSETMAP: {path}", rel_of(assetmap_name))
            continue
        paths[asset_id] = rel
        if not os.path.isfile(os.path.join(pkg_dir, rel)):
            check.add("error", "asset dell'ASSETMAP mancante", rel_of(rel))
        elif (child_text(asset, "PackingList") or "").lower() == "true":
            pkl_ids.append(asset_id)

    standards = []
    for asset_id, rel in paths.items():
        if not rel.lower().endswith(".xml") or not os.path.isfile(os.path.join(pkg_dir, rel)):
            continue
        root = parse_xml(os.path.join(pkg_dir, rel))
        if root is None:
            if asset_id in pkl_ids:
                check.add("error", "PKL non leggibile", rel_of(rel))
            continue
        kind = local_name(root.tag)
        if kind == "PackingList":
            for a in children(next((c for c in root if local_name(c.tag) == "AssetList"), root), "Asset"):
                aid = (child_text(a, "Id") or "").lower()
                target = paths.get(aid)
                if target is None:
                    check.add("error", f"asset {aid} del PKL assente dall'ASSETMAP", rel_of(rel))
                    continue
                full = os.path.join(pkg_dir, target)
                if not os.path.isfile(full):
                    continue  # already reported as missing
                size = child_text(a, "Size")
                if size is not None and size.isdigit() and int(size) != os.path.getsize(full):
                    check.add("error", "dimensione diversa da quella indicata nel PKL", rel_of(target))
                    continue
                digest = child_text(a, "Hash")
                sha1_wanted[rel_of(target)] = (digest, entry)
        elif kind == "CompositionPlaylist":
            standards.append(STANDARD_BY_NS.get(namespace(root.tag), ""))
            try:
                duration = cpl_duration(root)
            except (ValueError, IndexError, ZeroDivisionError):
                duration = ""
                check.add("warning", "durata della composizione non leggibile", rel_of(rel))
            entry["cpls"].append({
                "title": child_text(root, "ContentTitleText") or "",
                "duration": duration,
                "encrypted": any(local_name(e.tag) == "KeyId" for e in root.iter()),
            })
    if standards:
        entry["standard"] = standards[0]
    if not pkl_ids:
        check.add("error", "nessun PKL nel pacchetto", rel_of(assetmap_name))
    if not entry["cpls"]:
        check.add("error", "nessuna composizione (CPL) nel pacchetto", rel_of(assetmap_name))
    return entry


# ----------------------------------------------------------- entry point

def invalid_manifest(digest, text):
    return {
        "status": "error",
        "summary": "Verifica fallita: manifest non valido",
        "manifest_sha256": digest,
        "messages": [{"level": "error", "text": text, "path": MANIFEST}],
        "bad_files": [],
    }


def verify_delivery(folder, manifest_bytes, digest, stop=lambda: False):
    """Check every file the manifest lists, then the DCP structure, if any."""
    try:
        manifest = json.loads(manifest_bytes.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        return invalid_manifest(digest, f"manifest non leggibile: {e}")
    manifest = lower_keys(manifest)
    files = manifest.get("files")
    if not isinstance(files, list):
        return invalid_manifest(digest, "manifest senza elenco dei file")

    check = Check()
    if manifest.get("format") != "marlivo-transfer/1":
        check.add("warning", f"formato del manifest sconosciuto: {manifest.get('format')}", MANIFEST)

    expected = {}  # rel -> (size, sha256)
    for item in files:
        item = lower_keys(item)
        rel = safe_rel(item.get("path"))
        size, sha = item.get("size"), item.get("sha256")
        if rel is None or not isinstance(size, int) or not isinstance(sha, str):
            check.add("error", f"voce del manifest non valida: {json.dumps(item)[:200]}", MANIFEST)
            continue
        if rel in expected:
            # One path holds one file: a second entry means the sender had
            # two files for it, and one of them is not here.
            check.add("error", "percorso elencato più volte nel manifest", rel)
            continue
        expected[rel] = (size, sha.lower())

    # DCP structure first: it tells which files also need a SHA-1.
    packages = find_packages(folder)
    dcp = []
    sha1_wanted = {}
    for pkg_rel, am_name in packages:
        dcp.append(inspect_package(folder, pkg_rel, am_name, check, sha1_wanted))
    is_dcp = str(manifest.get("kind", "")).lower() == "dcp" or bool(packages)
    if is_dcp and not packages:
        check.add("error", "consegna DCP senza ASSETMAP")

    # One streaming pass per file for both digests.
    intact = 0
    for rel, (size, sha) in expected.items():
        full = os.path.join(folder, rel)
        if not os.path.isfile(full):
            check.bad_file(rel, "file mancante")
            continue
        actual = os.path.getsize(full)
        if actual != size:
            check.bad_file(rel, f"dimensione errata: attesi {size} byte, trovati {actual}")
            continue
        algos = ["sha256"] + (["sha1"] if rel in sha1_wanted else [])
        hashes = hash_file(full, algos, stop)
        if hashes["sha256"].hexdigest() != sha:
            check.bad_file(rel, "SHA-256 non corrispondente")
        else:
            intact += 1
        if rel in sha1_wanted:
            check_sha1(rel, hashes["sha1"], sha1_wanted.pop(rel), check)
    # DCP assets the manifest does not list are still checked against the PKL.
    for rel, want in sha1_wanted.items():
        check_sha1(rel, hash_file(os.path.join(folder, rel), ["sha1"], stop)["sha1"], want, check)

    listed = set(expected)
    for rel in walk_files(folder):
        if rel not in listed and not rel.rsplit("/", 1)[-1].startswith(RESERVED_PREFIX):
            check.add("warning", "file non elencato nel manifest", rel)

    errors, warnings = check.count("error"), check.count("warning")
    n = len(expected)
    if errors:
        status = "error"
        if check.bad:
            summary = f"Verifica fallita: {len(check.bad)} file su {n} non integri"
        else:
            summary = f"Verifica fallita: {plural(errors, 'errore', 'errori')}"
    elif warnings:
        status = "warning"
        summary = (f"Verifica completata con avvisi: {plural(intact, 'file integro', 'file integri')}, "
                   f"{plural(warnings, 'avviso', 'avvisi')}")
    else:
        status = "ok"
        summary = f"Verifica completata: {plural(intact, 'file integro', 'file integri')}"

    report = {
        "status": status,
        "summary": summary,
        "manifest_sha256": digest,
        "messages": check.messages,
        "bad_files": check.bad,
    }
    if is_dcp:
        report["dcp"] = dcp
    return report


def check_sha1(rel, hasher, want, check):
    expected, entry = want
    entry["assets_checked"] += 1
    if expected is None:
        return
    actual = base64.b64encode(hasher.digest()).decode("ascii")
    if actual != expected:
        # PKL mismatches are errors but not bad files: when the copy matches
        # the manifest, the package was already broken at its source and
        # sending it again would not help.
        check.add("error", "hash SHA-1 diverso da quello indicato nel PKL", rel)


def write_json_atomic(path, obj):
    """Write through a temporary name in the same folder, then rename."""
    tmp = f"{path}.{os.getpid()}.{id(obj):x}.tmp"
    data = json.dumps(obj, indent=2, ensure_ascii=False).encode("utf-8")
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)
