#!/usr/bin/env python3
"""The update files the local service serves with --updates, asked over HTTPS.

Starts its own service on a free port, so it runs beside the tests that hold the fixed one.
"""

import os
import unittest

from service_case import ServiceCase

PREFIX = "/downloads/native-updates/"
ARTEFACT = bytes(range(256)) * 64 + b"\r\n\0"


class Updates(ServiceCase):
    @classmethod
    def prepare(cls, root):
        # A file beside the served folder, which no address may reach.
        (root / "outside.txt").write_bytes(b"secret\n")
        updates = root / "updates"
        (updates / "sub").mkdir(parents=True)
        (updates / "latest.json").write_bytes(b'{"version": "1.4.0"}\n')
        (updates / "Quorvin 1.4.0.AppImage").write_bytes(ARTEFACT)
        (updates / "sub" / "nested.txt").write_bytes(b"nested\n")
        os.symlink(root / "outside.txt", updates / "link.txt")
        cls.service_args = ["--updates", str(updates)]

    def ask(self, method, path):
        response = self.exchange(method, path)
        return response.status, response.getheader("Content-Length"), response.body

    def test_files_are_served_with_their_bytes(self):
        for name, body in (("latest.json", b'{"version": "1.4.0"}\n'),
                           ("Quorvin%201.4.0.AppImage", ARTEFACT),
                           ("sub/nested.txt", b"nested\n")):
            with self.subTest(name=name):
                self.assertEqual(self.ask("GET", PREFIX + name), (200, str(len(body)), body))
                self.assertEqual(self.ask("HEAD", PREFIX + name), (200, str(len(body)), b""))

    def test_anything_else_is_not_found(self):
        for name in ("missing.AppImage", "", "sub", "sub/", "../outside.txt",
                     "%2e%2e/outside.txt", "..%2Foutside.txt", "sub/../../outside.txt",
                     "./latest.json", "sub//nested.txt", "link.txt", "latest.json%00"):
            with self.subTest(name=name):
                status, _, body = self.ask("GET", PREFIX + name)
                self.assertEqual(status, 404)
                self.assertNotIn(b"secret", body)


if __name__ == "__main__":
    unittest.main()
