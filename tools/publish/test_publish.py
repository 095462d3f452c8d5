#!/usr/bin/env python3
"""The release step end to end: a key pair, a signed artefact and its manifest, checked with
minisign itself. Skipped (exit 77) without the minisign program."""

import base64
import json
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from datetime import datetime, timedelta, timezone
from pathlib import Path

PUBLISH = Path(__file__).resolve().parent / "publish.py"
BASE = "https://app.quorvin.cz/downloads/native-updates/"
ARTEFACT = b"\x7fELF" + bytes(range(256)) * 16


def run(*arguments):
    return subprocess.run([sys.executable, str(PUBLISH), *arguments], capture_output=True,
                          text=True)


@unittest.skipIf(shutil.which("minisign") is None, "needs the minisign program")
class Publish(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.root = Path(cls.folder.name)
        keys = cls.root / "keys"
        made = run("--keygen", str(keys))
        if made.returncode != 0:
            raise RuntimeError(made.stderr)
        cls.pubkey_base64 = made.stdout.strip()
        cls.public, cls.secret = keys / "minisign.pub", keys / "minisign.key"
        cls.artefact = cls.root / "Quorvin 1.4.0-x86_64.AppImage"
        cls.artefact.write_bytes(ARTEFACT)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def publish(self, out, version, *extra):
        return run("--artifact", str(self.artefact), "--secret-key", str(self.secret),
                   "--version", version, "--base-url", BASE, "--out", str(out), *extra)

    def verify(self, message, signature_text):
        signature = self.root / "checked.minisig"
        signature.write_text(signature_text)
        return subprocess.run(["minisign", "-V", "-p", str(self.public), "-m", str(message),
                               "-x", str(signature)], capture_output=True).returncode

    def test_keygen_prints_the_public_key_file(self):
        text = base64.b64decode(self.pubkey_base64, validate=True).decode()
        self.assertEqual(text, self.public.read_text())
        self.assertTrue(text.startswith("untrusted comment: "))
        self.assertEqual(len(text.splitlines()), 2)

    def test_manifest_announces_a_signed_artefact(self):
        out = self.root / "out"
        version = "1.4.0-rc.1+build.7"
        done = self.publish(out, version, "--notes", "Faster start.\nNew tray icon.")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(str(out / "latest.json"), done.stdout)

        manifest = json.loads((out / "latest.json").read_text())
        self.assertEqual(set(manifest), {"version", "notes", "pub_date", "platforms"})
        self.assertEqual(manifest["version"], version)
        self.assertEqual(manifest["notes"], "Faster start.\nNew tray icon.")
        self.assertRegex(manifest["pub_date"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        published = datetime.strptime(manifest["pub_date"], "%Y-%m-%dT%H:%M:%SZ")
        self.assertLess(abs(datetime.now(timezone.utc).replace(tzinfo=None) - published),
                        timedelta(minutes=5))
        platforms = manifest["platforms"]
        self.assertEqual(set(platforms), {"linux-x86_64-appimage", "linux-x86_64"})
        self.assertEqual(platforms["linux-x86_64-appimage"], platforms["linux-x86_64"])
        entry = platforms["linux-x86_64"]
        self.assertEqual(set(entry), {"url", "signature"})
        self.assertEqual(entry["url"], BASE + "Quorvin%201.4.0-x86_64.AppImage")
        copy = out / self.artefact.name
        self.assertEqual(copy.read_bytes(), ARTEFACT)

        signature = base64.b64decode(entry["signature"], validate=True).decode()
        lines = signature.splitlines()
        self.assertEqual(len(lines), 4, signature)
        self.assertTrue(lines[0].startswith("untrusted comment: "))
        self.assertEqual(base64.b64decode(lines[1])[:2], b"ED", "pre-hashed")
        self.assertEqual(lines[2], "trusted comment: version:" + version)
        self.assertEqual(self.verify(copy, signature), 0)
        tampered = self.root / "tampered"
        tampered.write_bytes(ARTEFACT + b"\0")
        self.assertNotEqual(self.verify(tampered, signature), 0)

    def test_processor_names_the_platforms_and_notes_are_optional(self):
        out = self.root / "arm"
        done = self.publish(out, "v2.0.0", "--processor", "aarch64")
        self.assertEqual(done.returncode, 0, done.stderr)
        manifest = json.loads((out / "latest.json").read_text())
        self.assertNotIn("notes", manifest)
        self.assertEqual(manifest["version"], "v2.0.0")
        self.assertEqual(set(manifest["platforms"]), {"linux-aarch64-appimage", "linux-aarch64"})

    def test_refused_input_writes_nothing(self):
        cases = {
            "version": ("1.4", "--base-url", BASE),
            "base URL": ("1.4.0", "--base-url", "http://app.quorvin.cz/downloads/"),
            "secret key": ("1.4.0", "--secret-key", str(self.public)),
        }
        for what, (version, *extra) in cases.items():
            with self.subTest(what):
                out = self.root / ("refused " + what)
                done = self.publish(out, version, *extra)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn("publish:", done.stderr)
                self.assertEqual(list(out.glob("*")) if out.exists() else [], [])


if __name__ == "__main__":
    if shutil.which("minisign") is None:
        print("skipped: needs the minisign program")
        sys.exit(77)
    unittest.main()
