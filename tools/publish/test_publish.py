#!/usr/bin/env python3
"""The release step end to end: a key pair, a signed artefact and its manifest, checked with
minisign itself, also with keys protected by a password in either direction. Skipped (exit 77)
without the minisign program."""

import base64
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from datetime import datetime, timedelta, timezone
from pathlib import Path

PUBLISH = Path(__file__).resolve().parent / "publish.py"
sys.path.insert(0, str(PUBLISH.parent))
import secret_key  # noqa: E402
BASE = "https://app.quorvin.cz/downloads/native-updates/"
ARTEFACT = b"\x7fELF" + bytes(range(256)) * 16


def run(*arguments, env=None, password=None):
    """publish.py with the password, when given, on a descriptor of its own (--password-fd);
    in a session of its own, so that it never finds a terminal to ask on."""
    if password is None:
        return subprocess.run([sys.executable, str(PUBLISH), *arguments], capture_output=True,
                              text=True, env=env, stdin=subprocess.DEVNULL,
                              start_new_session=True)
    read_end, write_end = os.pipe()
    os.write(write_end, password + b"\n")
    os.close(write_end)
    try:
        return subprocess.run([sys.executable, str(PUBLISH), *arguments, "--password-fd",
                               str(read_end)], capture_output=True, text=True, env=env,
                              stdin=subprocess.DEVNULL, pass_fds=(read_end,),
                              start_new_session=True)
    finally:
        os.close(read_end)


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


class SecretKeyFile(unittest.TestCase):
    """The file format itself, with scrypt limits small enough to be quick."""

    KEY = secret_key.SecretKey(bytes(range(8)), bytes(range(64, 128)))
    LIMITS = {"opslimit": 32768, "memlimit": 1 << 20}

    def test_a_protected_key_opens_only_with_its_password(self):
        text = secret_key.write(self.KEY, b"correct horse", **self.LIMITS)
        self.assertTrue(secret_key.is_protected(text))
        self.assertNotIn(base64.b64encode(self.KEY.secret[:30]).decode(), text)
        self.assertEqual(secret_key.read(text, lambda: b"correct horse"), self.KEY)
        with self.assertRaisesRegex(secret_key.KeyFileError, "wrong password"):
            secret_key.read(text, lambda: b"correct horsf")

    def test_an_unprotected_key_needs_no_password(self):
        text = secret_key.write(self.KEY)
        self.assertFalse(secret_key.is_protected(text))
        self.assertEqual(secret_key.read(text, password=None), self.KEY)

    def test_damaged_or_foreign_files_are_refused(self):
        raw = bytearray(base64.b64decode(secret_key.write(self.KEY).splitlines()[1]))
        flipped = bytearray(raw)
        flipped[60] ^= 1
        hungry = secret_key.write(self.KEY, b"pw", **self.LIMITS).splitlines()[1]
        hungry = bytearray(base64.b64decode(hungry))
        hungry[38:54] = (1 << 40).to_bytes(8, "little") * 2  # limits that ask for a TiB
        cases = {
            "flipped bit": (flipped, "damaged"),
            "other algorithm": (b"Xx" + raw[2:], "algorithms"),
            "short": (raw[:-1], "not a minisign"),
            "unbounded derivation": (hungry, "memory"),
        }
        for what, (data, error) in cases.items():
            with self.subTest(what):
                text = "untrusted comment: x\n" + base64.b64encode(bytes(data)).decode() + "\n"
                with self.assertRaisesRegex(secret_key.KeyFileError, error):
                    secret_key.read(text, lambda: b"pw")

    def test_libsodium_limits_map_to_scrypt_parameters(self):
        # minisign's limits are N = 2^20, r = 8, p = 1: one GiB of memory.
        self.assertEqual(secret_key.scrypt_parameters(secret_key.OPSLIMIT, secret_key.MEMLIMIT),
                         (20, 8, 1))
        self.assertEqual(secret_key.scrypt_parameters(524288, 16777216), (14, 8, 1))
        self.assertEqual(secret_key.scrypt_parameters(1 << 25, 1 << 20), (10, 8, 1024))


@unittest.skipIf(shutil.which("minisign") is None, "needs the minisign program")
class PasswordProtectedKeys(unittest.TestCase):
    """Keys protected as minisign protects them work both ways between it and this tool. Each
    key derivation takes a GiB and some seconds, as minisign's own."""

    PASSWORD = b"tr0ub4dor & 3"

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.root = Path(self.folder.name)
        self.artefact = self.root / "Quorvin-1.5.0-x86_64.AppImage"
        self.artefact.write_bytes(ARTEFACT)

    def tearDown(self):
        self.folder.cleanup()

    def verify(self, public, signature):
        return subprocess.run(["minisign", "-V", "-p", str(public), "-m", str(self.artefact),
                               "-x", str(signature)], capture_output=True, text=True)

    def test_a_key_minisign_protected_signs_here_and_verifies_with_minisign(self):
        public, secret = self.root / "k.pub", self.root / "k.key"
        made = subprocess.run(["minisign", "-G", "-p", str(public), "-s", str(secret)],
                              input=self.PASSWORD + b"\n" + self.PASSWORD + b"\n",
                              capture_output=True)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertTrue(secret_key.is_protected(secret.read_text()))

        out = self.root / "out"
        env = dict(os.environ, QUORVIN_KEY_PASSWORD=self.PASSWORD.decode())
        done = run("--artifact", str(self.artefact), "--secret-key", str(secret), "--version",
                   "1.5.0", "--base-url", BASE, "--out", str(out), env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        checked = self.verify(public, out / (self.artefact.name + ".minisig"))
        self.assertEqual(checked.returncode, 0, checked.stderr)
        self.assertIn("Trusted comment: version:1.5.0", checked.stdout)

        # Without a password to be had (no terminal here) it fails before writing anything.
        env.pop("QUORVIN_KEY_PASSWORD")
        refused = run("--artifact", str(self.artefact), "--secret-key", str(secret), "--version",
                      "1.5.0", "--base-url", BASE, "--out", str(self.root / "none"), env=env)
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("QUORVIN_KEY_PASSWORD", refused.stderr)
        self.assertFalse((self.root / "none").exists() and any((self.root / "none").iterdir()))

    def test_a_key_protected_here_signs_with_minisign(self):
        keys = self.root / "keys"
        made = run("--keygen", str(keys), "--protect", password=self.PASSWORD)
        self.assertEqual(made.returncode, 0, made.stderr)
        secret = keys / "minisign.key"
        self.assertEqual(secret.stat().st_mode & 0o777, 0o600)
        self.assertTrue(secret_key.is_protected(secret.read_text()))

        signature = self.root / "by-minisign.minisig"
        signed = subprocess.run(["minisign", "-S", "-s", str(secret), "-m", str(self.artefact),
                                 "-x", str(signature)], input=self.PASSWORD + b"\n",
                                capture_output=True)
        self.assertEqual(signed.returncode, 0, signed.stderr)
        checked = self.verify(keys / "minisign.pub", signature)
        self.assertEqual(checked.returncode, 0, checked.stderr)


if __name__ == "__main__":
    if shutil.which("minisign") is None:
        print("skipped: needs the minisign program")
        sys.exit(77)
    unittest.main()
