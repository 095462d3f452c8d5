#!/usr/bin/env python3
"""Answers the HTTP client tests where the local service cannot: chunked bodies, request echo,
slow answers and a declared length with no body behind it.

HTTPS on 127.0.0.1 with a fresh self-signed certificate of its own; prints its origin once it
listens.
"""

import argparse
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tools" / "devservice"))
from devservice import make_certificate  # noqa: E402


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        url = urlsplit(self.path)
        query = {name: values[0] for name, values in parse_qs(url.query).items()}
        try:
            if url.path == "/echo":
                # The request's header fields, one "name: value" a line, as they arrived.
                lines = "".join(f"{name}: {value}\n" for name, value in self.headers.items())
                return self.whole(200, lines.encode())
            if url.path == "/cookie-redirect":
                return self.whole(302, b"", {"Set-Cookie": "session=secret; Path=/",
                                             "Location": "/echo"})
            if url.path == "/chunked":
                return self.chunked(int(query["size"]))
            if url.path == "/slow":
                return self.slow(query.get("stage", "body"), float(query["delay"]))
            if url.path == "/declare":
                # A length and then nothing: only a client that refuses at the header is quick.
                self.send_response(200)
                self.send_header("Content-Length", query["length"])
                self.end_headers()
                self.wfile.flush()
                time.sleep(float(query.get("delay", "10")))
                return
            self.whole(404, b"not found\n")
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True

    def whole(self, status, body, headers=None):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def chunked(self, size, piece=7):
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for start in range(0, size, piece):
            chunk = b"x" * min(piece, size - start)
            self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
        self.wfile.write(b"0\r\n\r\n")

    def slow(self, stage, delay):
        """Waits `delay` seconds before the answer (stage=head) or in the middle of its body."""
        if stage == "head":
            time.sleep(delay)
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.wfile.write(b"5\r\nfirst\r\n")
        self.wfile.flush()
        if stage != "head":
            time.sleep(delay)
        self.wfile.write(b"4\r\nlast\r\n0\r\n\r\n")

    def log_message(self, format, *args):
        pass


class Service(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, tls):
        super().__init__(("127.0.0.1", 0), Handler)
        self.tls = tls

    def finish_request(self, request, client_address):
        try:
            with self.tls.wrap_socket(request, server_side=True) as stream:
                super().finish_request(stream, client_address)
        except (ssl.SSLError, OSError):
            pass


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cert", required=True, type=Path)
    parser.add_argument("--key", required=True, type=Path)
    args = parser.parse_args(argv)
    make_certificate(args.cert, args.key)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(args.cert, args.key)
    service = Service(tls)
    print(f"raw service ready on https://localhost:{service.server_address[1]}", flush=True)
    service.serve_forever(0.1)


if __name__ == "__main__":
    main(sys.argv[1:])
