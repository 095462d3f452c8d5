"""A test case that starts the local service on a free port of its own, with a fresh certificate,
so it runs beside the tests that hold the fixed one."""

import http.client
import ssl
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SERVICE = Path(__file__).resolve().parent / "devservice.py"


class ServiceCase(unittest.TestCase):
    # Extra command-line arguments of the service, set by each test class.
    service_args = []

    @classmethod
    def prepare(cls, root):
        """Makes what the service needs in the temporary folder `root` before it starts."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        root = Path(cls.folder.name)
        cls.prepare(root)
        cert = root / "cert.pem"
        cls.service = subprocess.Popen(
            [sys.executable, str(SERVICE), "--port", "0", "--cert", str(cert), *cls.service_args],
            stdout=subprocess.PIPE, text=True)
        ready = cls.service.stdout.readline()
        if "ready on" not in ready:
            cls.tearDownClass()
            raise RuntimeError(f"devservice did not start: {ready!r}")
        cls.port = int(ready.rsplit(":", 1)[1])
        cls.tls = ssl.create_default_context(cafile=str(cert))

    @classmethod
    def tearDownClass(cls):
        cls.service.terminate()
        cls.service.wait(10)
        cls.service.stdout.close()
        cls.folder.cleanup()

    def exchange(self, method, path):
        """Sends one request without following redirects; returns the response, read."""
        connection = http.client.HTTPSConnection("localhost", self.port, context=self.tls, timeout=10)
        try:
            connection.request(method, path)
            response = connection.getresponse()
            response.body = response.read()
            return response
        finally:
            connection.close()
