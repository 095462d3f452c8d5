#!/usr/bin/env python3
"""Broken answers the local service gives on request (/__control/fault), and the kept
certificate of --reuse-cert.

Starts its own service on a free port, so it runs beside the tests that hold the fixed one.
"""

import socket
import ssl
import subprocess
import sys
import time
import unittest

from service_case import SERVICE, ServiceCase


class Faults(ServiceCase):
    def control(self, query):
        response = self.exchange("POST", "/__control/fault?" + query)
        self.assertEqual(response.status, 200)

    def raw(self, path, timeout=5):
        """The bytes the service sends for a GET of `path` until it closes or `timeout` passes."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as plain:
            with self.tls.wrap_socket(plain, server_hostname="localhost") as stream:
                stream.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
                received = b""
                try:
                    while chunk := stream.recv(65536):
                        received += chunk
                except (TimeoutError, socket.timeout, ssl.SSLError, ConnectionResetError):
                    pass
                return received

    def tearDown(self):
        self.control("path=/&mode=none")

    def test_each_mode_breaks_only_the_paths_it_names(self):
        self.control("path=/broken/&mode=garbage")
        self.assertFalse(self.raw("/broken/x").startswith(b"HTTP/"))
        self.assertEqual(self.exchange("GET", "/api/health/ready").status, 200)

        self.control("path=/broken/&mode=drop")
        self.assertEqual(self.raw("/broken/x"), b"")

        self.control("path=/broken/&mode=fail")
        self.assertTrue(self.raw("/broken/x").startswith(
            b"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n"))

        self.control("path=/broken/&mode=stall&seconds=30")
        started = time.monotonic()
        head = self.raw("/broken/x", timeout=1.5)
        self.assertGreater(time.monotonic() - started, 1.4)
        self.assertTrue(head.startswith(b"HTTP/1.1 200 OK\r\n"))
        self.assertIn(b"Content-Length: 65536\r\n", head)
        self.assertLess(len(head), 65536)

        self.control("path=/broken/&mode=none")
        self.assertEqual(self.exchange("GET", "/broken/x").status, 404)

    def test_unknown_modes_are_refused(self):
        self.assertEqual(self.exchange("POST", "/__control/fault?path=/&mode=melt").status, 400)


class ReusedCertificate(ServiceCase):
    @classmethod
    def prepare(cls, root):
        cls.root = root

    def test_a_second_start_keeps_the_pair(self):
        cert = self.root / "cert.pem"
        before = cert.read_bytes()
        second = subprocess.Popen(
            [sys.executable, str(SERVICE), "--port", "0", "--cert", str(cert), "--reuse-cert"],
            stdout=subprocess.PIPE, text=True)
        try:
            self.assertIn("ready on", second.stdout.readline())
            self.assertEqual(cert.read_bytes(), before)
        finally:
            second.terminate()
            second.wait(10)
            second.stdout.close()


if __name__ == "__main__":
    unittest.main()
