#!/usr/bin/env python3
"""The local service answers as a production server does: an answer's headers and body leave
together, in one TLS record where they fit, also on a reused connection.

Starts its own service on a free port, so it runs beside the tests that hold the fixed one.
"""

import socket
import unittest

from service_case import ServiceCase


class Answers(ServiceCase):
    def test_headers_and_body_arrive_in_one_record_on_a_reused_connection(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as plain:
            with self.tls.wrap_socket(plain, server_hostname="localhost") as stream:
                for path in ("/api/health/ready", "/__probe/second", "/no-such-page"):
                    with self.subTest(path=path):
                        stream.sendall(f"GET {path} HTTP/1.1\r\nHost: localhost\r\n\r\n".encode())
                        # One read returns one TLS record's data at most.
                        head, _, body = stream.recv(65536).partition(b"\r\n\r\n")
                        length = next(int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                                      if line.lower().startswith(b"content-length:"))
                        self.assertGreater(length, 0)
                        self.assertEqual(len(body), length)


if __name__ == "__main__":
    unittest.main()
