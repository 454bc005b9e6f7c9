#!/usr/bin/python3
"""The Windows installer (scripts/package.sh makes it), under wine64.

In a private Wine prefix, made here and removed at the end: the installer run
silently (/S) puts the program into %LOCALAPPDATA%\\Programs\\Marlivo Uploader
with a Start-menu entry and an entry in the list of installed programs
(HKCU), the installed program starts and serves its page, and the
uninstaller, silent too, removes all of that and nothing of the per-user
folder %AppData%\\MarlivoUploader (journal, log) or a configuration file the
user saved beside the program.

    /usr/bin/python3 tests/windows/test_installer.py -v
"""

import glob
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from test_wine import CLEAN_END, ROOT, WINE, WINESERVER, Uploader, wait_for

with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
    VERSION = re.search(r"project\(marlivo_uploader VERSION ([0-9.]+)", f.read()).group(1)
SETUP = os.environ.get("MARLIVO_SETUP",
                       os.path.join(ROOT, "dist", f"MarlivoUploader-{VERSION}-windows-x64-setup.exe"))
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\MarlivoUploader"
INSTALLED = ["marlivo-uploader.exe", "marlivo-uploader.example.json", "LEGGIMI - README.txt", "Uninstall.exe"]


class Prefix:
    """A Wine prefix of its own, with what Uploader needs of a fixture."""

    def __init__(self):
        self.work = tempfile.mkdtemp(prefix="marlivo-wine-setup.")
        self.prefix = os.path.join(self.work, "prefix")
        os.makedirs(self.prefix)
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=", LANG="C.UTF-8")
        subprocess.run([WINE, "wineboot", "--init"], env=self.env, capture_output=True, timeout=300)
        users = [u for u in glob.glob(os.path.join(self.prefix, "drive_c", "users", "*"))
                 if os.path.basename(u) != "Public"]
        self.home = users[0]
        self.user = os.path.basename(self.home)
        self.app_dir = os.path.join(self.home, "AppData", "Local", "Programs", "Marlivo Uploader")
        self.app_dir_win = rf"C:\users\{self.user}\AppData\Local\Programs\Marlivo Uploader"
        self.exe_win = self.app_dir_win + r"\marlivo-uploader.exe"
        self.shortcut = os.path.join(self.home, "AppData", "Roaming", "Microsoft", "Windows", "Start Menu",
                                     "Programs", "Marlivo Uploader.lnk")
        self.app_data = os.path.join(self.home, "AppData", "Roaming", "MarlivoUploader")

    def wine(self, *args, timeout=60):
        return subprocess.run([WINE, *args], env=self.env, capture_output=True, timeout=timeout)

    def install(self):
        r = self.wine(SETUP, "/S")
        if r.returncode != 0:
            raise AssertionError(f"the installer ended with {r.returncode}: {r.stderr!r}")

    def uninstall(self):
        # The uninstaller copies itself to the temporary folder and goes on
        # from there, so the first process ends at once: the removal of the
        # uninstaller itself is its last step.
        r = self.wine(self.app_dir_win + r"\Uninstall.exe", "/S")
        if r.returncode != 0:
            raise AssertionError(f"the uninstaller ended with {r.returncode}: {r.stderr!r}")
        wait_for(lambda: not os.path.exists(os.path.join(self.app_dir, "Uninstall.exe")), 30,
                 what="the uninstaller to finish")

    def uninstall_entry(self):
        """The values of the program's entry in the list of installed programs,
        or None when there is none."""
        r = self.wine("reg", "query", UNINSTALL_KEY)
        if r.returncode != 0:
            return None
        values = {}
        for line in r.stdout.decode("utf-8", "replace").splitlines():
            m = re.match(r"^ {4}(\S+) {4}(REG_\w+) {4}(.*)$", line.rstrip("\r"))
            if m:
                values[m.group(1)] = (m.group(2), m.group(3))
        return values

    def log(self):
        try:
            with open(os.path.join(self.app_data, "uploader.log"), encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def close(self):
        subprocess.run([WINESERVER, "-k"], env=self.env, capture_output=True)
        subprocess.run([WINESERVER, "-w"], env=self.env, capture_output=True, timeout=60)
        shutil.rmtree(self.work, ignore_errors=True)


PX = None


def setUpModule():
    global PX
    missing = [p for p in (SETUP, WINE) if not os.path.exists(p)]
    if missing:
        raise unittest.SkipTest("missing " + ", ".join(missing) + " (run scripts/package.sh)")
    PX = Prefix()


def tearDownModule():
    if PX:
        PX.close()


class Installer(unittest.TestCase):

    def test_installs_starts_and_uninstalls_silently_keeping_the_user_folder(self):
        PX.install()
        self.assertEqual(sorted(os.listdir(PX.app_dir)), sorted(INSTALLED))

        # The Start-menu entry starts the installed program (a shell link
        # holds its target's path, in the system's code page or in UTF-16).
        with open(PX.shortcut, "rb") as f:
            link = f.read()
        target = PX.exe_win.encode("ascii")
        self.assertTrue(target.lower() in link.lower() or PX.exe_win.encode("utf-16-le") in link, link[:400])

        entry = PX.uninstall_entry()
        self.assertIsNotNone(entry, "no entry in the list of installed programs")
        expected = {
            "DisplayName": ("REG_SZ", "Marlivo Uploader"),
            "DisplayVersion": ("REG_SZ", VERSION),
            "Publisher": ("REG_SZ", "Marlivo"),
            "DisplayIcon": ("REG_SZ", PX.exe_win + ",0"),
            "InstallLocation": ("REG_SZ", PX.app_dir_win),
            "UninstallString": ("REG_SZ", f'"{PX.app_dir_win}\\Uninstall.exe"'),
            "QuietUninstallString": ("REG_SZ", f'"{PX.app_dir_win}\\Uninstall.exe" /S'),
        }
        self.assertEqual({k: entry.get(k) for k in expected}, expected)
        size_kib = int(entry["EstimatedSize"][1], 16)
        self.assertGreater(size_kib * 1024, os.path.getsize(os.path.join(PX.app_dir, "marlivo-uploader.exe")) * 0.9)

        # The installed program starts from its folder and serves its page.
        p = Uploader(PX)
        try:
            p.wait_address()
            status, page = p.request("GET", "/", token=False)
            self.assertEqual(status, 200)
            self.assertIn(b"Marlivo Uploader", page)
            self.assertEqual(p.api("/api/state")["version"], VERSION)
            self.assertEqual(p.stderr(), "")
            self.assertIn(p.quit(), CLEAN_END)
        finally:
            p.kill()
            p.out.close()
            p.err.close()
        self.assertIn(f"Marlivo Uploader {VERSION} avviato (windows/amd64)", PX.log())
        # A journal left by an earlier delivery: an upload interrupted by a
        # reinstall must still resume.
        journal = os.path.join(PX.app_data, "resume.json")
        with open(journal, "w") as f:
            json.dump({"entries": {"127.0.0.1:22/alice/Film/reel1.mxf": {"size": 10, "mtime": 1, "committed": 5}}}, f)
        with open(journal, "rb") as f:
            journal_bytes = f.read()

        PX.uninstall()
        self.assertFalse(os.path.exists(PX.app_dir), os.listdir(PX.app_dir) if os.path.exists(PX.app_dir) else "")
        self.assertFalse(os.path.exists(PX.shortcut))
        self.assertIsNone(PX.uninstall_entry())
        self.assertIn("uploader.log", os.listdir(PX.app_data))
        with open(journal, "rb") as f:
            self.assertEqual(f.read(), journal_bytes)

    def test_uninstall_leaves_a_configuration_file_the_user_saved_beside_the_program(self):
        PX.install()
        config = os.path.join(PX.app_dir, "marlivo-uploader.json")
        with open(config, "w") as f:
            json.dump({"host": "127.0.0.1", "port": 2222}, f)
        PX.uninstall()
        self.assertEqual(os.listdir(PX.app_dir), ["marlivo-uploader.json"])
        self.assertIsNone(PX.uninstall_entry())
        os.remove(config)
        os.rmdir(PX.app_dir)


if __name__ == "__main__":
    unittest.main()
