#!/usr/bin/env python3
"""Local stand-in for the remote Quorvin service, for tests and the demo.

HTTPS on 127.0.0.1 with a self-signed certificate for "localhost", made at start unless a valid
one is there. Answers the
readiness probe with CORS for the asset origin, serves pages from tools/devservice/pages (and an
optional extra folder) and the sign-in bridge page, and lets tests change the readiness answer and
the sign-in outcome through /__control/.
"""

import argparse
import base64
import fcntl
import hashlib
import html
import json
import mimetypes
import os
import re
import signal
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, unquote, urlencode, urlsplit

READY_PATH = "/api/health/ready"
UPDATES_PATH = "/downloads/native-updates/"
PROBE_PATH = "/__probe/"
PAGES = Path(__file__).resolve().parent / "pages"
METHODS = ("HEAD", "GET", "OPTIONS")
# /{language tag}/auth/native-bridge, the tag being subtags of 2 to 8 letters or digits.
BRIDGE_PATH = re.compile(r"/[A-Za-z0-9]{2,8}(?:-[A-Za-z0-9]{2,8})*/auth/native-bridge")
CALLBACK = "cz.quorvin.app://auth?"
PROVIDERS = ("discord", "google")
OUTCOMES = ("code", "error")
# Headers and a body up to this size go out in one write (one TLS record up to 16 KiB).
ANSWER_BUFFER = 64 * 1024


def url_safe(text, length):
    return len(text) == length and re.fullmatch(r"[A-Za-z0-9_-]*", text) is not None


class ReadyAnswer:
    """How the readiness address answers, and how often it was asked; shared by all threads."""

    def __init__(self, status, delay, redirect):
        self.lock = threading.Lock()
        self.status, self.delay, self.redirect = status, delay, redirect
        self.counts = dict.fromkeys(METHODS, 0)

    def update(self, query):
        with self.lock:
            if "status" in query:
                self.status = int(query["status"][0])
            if "delay" in query:
                self.delay = float(query["delay"][0])
            if "redirect" in query:
                self.redirect = query["redirect"][0] not in ("0", "false", "")
            return self.settings()

    def settings(self):
        return {"status": self.status, "delay": self.delay, "redirect": self.redirect}

    def count(self, method):
        with self.lock:
            self.counts[method] += 1
            return self.settings()

    def stats(self):
        with self.lock:
            return dict(self.counts)

    def reset(self):
        with self.lock:
            self.counts = dict.fromkeys(METHODS, 0)


class SignIn:
    """How the bridge page ends a sign-in, and how often it was asked; shared by all threads."""

    def __init__(self, outcome):
        self.lock = threading.Lock()
        self.outcome = outcome
        self.hits = 0

    def update(self, query):
        with self.lock:
            if "outcome" in query:
                if query["outcome"][0] not in OUTCOMES:
                    raise ValueError(f"outcome must be one of {', '.join(OUTCOMES)}")
                self.outcome = query["outcome"][0]
            return self.settings()

    def settings(self):
        return {"outcome": self.outcome}

    def hit(self):
        with self.lock:
            self.hits += 1
            return self.outcome

    def stats(self):
        with self.lock:
            return {"bridge": self.hits}

    def reset(self):
        with self.lock:
            self.hits = 0


class Faults:
    """Answers that break the protocol, for requests whose path begins with a prefix; shared by
    all threads. Modes: "stall" (a 200 whose body stops after its first bytes and hangs),
    "garbage" (bytes that are no HTTP answer), "drop" (the connection closes without a byte),
    "fail" (a 500 without a body)."""

    MODES = ("stall", "garbage", "drop", "fail")

    def __init__(self):
        self.lock = threading.Lock()
        self.rules = {}  # path prefix -> (mode, seconds)

    def update(self, query):
        prefix = query.get("path", ["/"])[0]
        mode = query.get("mode", ["none"])[0]
        seconds = float(query.get("seconds", ["30"])[0])
        if mode != "none" and mode not in self.MODES:
            raise ValueError(f"mode must be none or one of {', '.join(self.MODES)}")
        with self.lock:
            if mode == "none":
                self.rules.pop(prefix, None)
            else:
                self.rules[prefix] = (mode, seconds)
            return self.settings()

    def settings(self):
        return {prefix: {"mode": mode, "seconds": seconds}
                for prefix, (mode, seconds) in self.rules.items()}

    def find(self, path):
        with self.lock:
            for prefix, rule in self.rules.items():
                if path.startswith(prefix):
                    return rule
        return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "quorvin-devservice"
    timeout = 30
    # As a production server answers: Nagle's algorithm off, and the headers held in the write
    # buffer until the body joins them (flushed at the end of each request), so an answer leaves
    # in one TLS record where it fits. Written apart with Nagle on, the body of an answer on a
    # reused connection waited about 40 ms for the client's delayed acknowledgement.
    disable_nagle_algorithm = True
    wbufsize = ANSWER_BUFFER

    def do_HEAD(self):
        self.route("HEAD")

    def do_GET(self):
        self.route("GET")

    def do_POST(self):
        self.route("POST")

    def do_OPTIONS(self):
        path = urlsplit(self.path).path
        if path == READY_PATH:
            self.server.ready.count("OPTIONS")
        requested = self.headers.get("Access-Control-Request-Headers")
        extra = {"Access-Control-Allow-Methods": "GET, HEAD, OPTIONS", "Access-Control-Max-Age": "0"}
        if requested:
            extra["Access-Control-Allow-Headers"] = requested
        self.reply(204, cors=True, headers=extra)

    def route(self, method):
        url = urlsplit(self.path)
        if self.headers.get("Authorization") is not None:
            self.server.count_authorization()
        fault = None if url.path.startswith("/__control/") else self.server.faults.find(url.path)
        if fault is not None:
            return self.break_answer(*fault)
        if url.path == "/__answer" and method in ("HEAD", "GET"):
            return self.answer(parse_qs(url.query, keep_blank_values=True))
        if url.path == READY_PATH and method in ("HEAD", "GET"):
            return self.readiness(method)
        if url.path.startswith(PROBE_PATH):
            return self.probe(url.path[len(PROBE_PATH):])
        if url.path.startswith("/__control/"):
            return self.control(method, url.path, parse_qs(url.query, keep_blank_values=True))
        if BRIDGE_PATH.fullmatch(url.path) and method in ("HEAD", "GET"):
            return self.bridge(parse_qs(url.query, keep_blank_values=True))
        if url.path.startswith(UPDATES_PATH) and self.server.updates is not None:
            if method not in ("HEAD", "GET"):
                return self.reply(405, body=b"method not allowed\n")
            return self.update_file(url.path[len(UPDATES_PATH):])
        if method in ("HEAD", "GET"):
            return self.page(url.path)
        self.reply(405, body=b"method not allowed\n")

    def readiness(self, method):
        answer = self.server.ready.count(method)
        if answer["delay"] > 0:
            time.sleep(answer["delay"])
        if answer["redirect"]:
            self.reply(302, cors=True, headers={"Location": "/dashboard"})
        else:
            self.reply(answer["status"], cors=True, body=b"ready\n" if answer["status"] < 300 else b"")

    def probe(self, name):
        """Counts a request for /__probe/NAME (any method, its body read and dropped)."""
        length = int(self.headers.get("Content-Length") or 0)
        if length > 0:
            self.rfile.read(length)
        self.server.count_probe(name)
        body = f'<!doctype html>\n<meta charset="utf-8">\n<title>probe {html.escape(name)}</title>\n'
        self.reply(200, body=body.encode(), content_type="text/html; charset=utf-8", cors=True)

    def bridge(self, query):
        """Stands in for the provider's consent: sends the browser straight back to the shell."""
        outcome = self.server.sign_in.hit()
        values = {}
        for name, valid in (("challenge", lambda v: url_safe(v, 43)),
                            ("provider", lambda v: v in PROVIDERS),
                            ("state", lambda v: url_safe(v, 22))):
            given = query.get(name, [])
            if len(given) != 1 or not valid(given[0]):
                return self.reply(400, body=f"invalid {name}\n".encode())
            values[name] = given[0]
        if outcome == "code":
            # Derived from the challenge, so a test knows the code to expect.
            digest = hashlib.sha256(values["challenge"].encode()).digest()
            result = {"code": base64.urlsafe_b64encode(digest).decode().rstrip("=")}
        else:
            result = {"error": "auth_failed"}
        target = CALLBACK + urlencode({"state": values["state"], **result})
        # A browser follows the redirect; the link is for one that asks first.
        body = ('<!doctype html>\n<meta charset="utf-8">\n<title>Back to Quorvin</title>\n'
                f'<p><a href="{html.escape(target)}">Return to Quorvin</a></p>\n')
        self.reply(302, body=body.encode(), content_type="text/html; charset=utf-8",
                   headers={"Location": target})

    def answer(self, query):
        """Answers as the query says, for tests of what the shell does with hostile answers:
        status, header ("Name: value", repeatable), body and type."""
        try:
            status = int(query.get("status", ["200"])[0])
            headers = {}
            for line in query.get("header", []):
                name, _, value = line.partition(":")
                headers[name.strip()] = value.strip()
        except ValueError:
            return self.reply(400, body=b"bad answer\n")
        body = query.get("body", [""])[0].encode()
        content_type = query.get("type", ["text/html; charset=utf-8"])[0]
        self.reply(status, body=body, content_type=content_type, headers=headers)

    def break_answer(self, mode, seconds):
        """Answers as a broken service would: see Faults."""
        self.close_connection = True
        try:
            if mode == "stall":
                self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                 b"Content-Length: 65536\r\nCache-Control: no-store\r\n\r\n")
                self.wfile.write(b"\x7fELF" + b"s" * 1020)
                self.wfile.flush()
                time.sleep(seconds)
            elif mode == "garbage":
                self.wfile.write(b"\x00\xffNOT HTTP\x1b[2J" + bytes(range(256)) * 4)
                self.wfile.flush()
            elif mode == "fail":
                self.wfile.write(b"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n"
                                 b"Cache-Control: no-store\r\nConnection: close\r\n\r\n")
                self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass

    def control(self, method, path, query):
        ready, sign_in = self.server.ready, self.server.sign_in
        try:
            if method == "POST" and path == "/__control/fault":
                return self.json(self.server.faults.update(query))
            if method == "POST" and path == "/__control/ready":
                return self.json(ready.update(query))
            if method == "POST" and path == "/__control/oauth":
                return self.json(sign_in.update(query))
            if method == "POST" and path == "/__control/updates":
                return self.json(self.server.set_update_length(query))
        except ValueError as error:
            return self.reply(400, body=f"{error}\n".encode())
        if method == "POST" and path == "/__control/reset":
            ready.reset()
            sign_in.reset()
            self.server.reset_authorizations()
            return self.json(self.server.stats())
        if method == "GET" and path == "/__control/stats":
            return self.json(self.server.stats())
        if method == "GET" and path == "/__control/updates":
            return self.json(self.server.updates_counts())
        if path == "/__control/demo" and method in ("GET", "POST"):
            return self.json(self.server.demo_step(query.get("step", [None])[0]))
        if method == "GET" and path == "/__control/probes":
            return self.json(self.server.probe_counts())
        if method == "GET" and path == "/__control/ready":
            return self.json(ready.settings())
        if method == "GET" and path == "/__control/oauth":
            return self.json(sign_in.settings())
        self.reply(404, body=b"unknown control\n")

    def page(self, path):
        file = self.server.find_page(path)
        if file is None:
            return self.reply(404, body=b"not found\n", content_type="text/plain")
        content_type = mimetypes.guess_type(file.name)[0] or "application/octet-stream"
        self.reply(200, body=file.read_bytes(), content_type=content_type)

    def update_file(self, name):
        file = self.server.find_update(unquote(name))
        if file is None:
            return self.reply(404, body=b"not found\n", content_type="text/plain")
        self.server.count_update(file.name)
        content_type = mimetypes.guess_type(file.name)[0] or "application/octet-stream"
        if self.server.update_length == "declare":
            return self.reply(200, body=file.read_bytes(), content_type=content_type)
        # No length: the body ends when the connection closes.
        self.close_connection = True
        try:
            self.send_response(200)
            self.send_header("Content-Type", content_type)
            self.send_header("Cache-Control", "no-store")
            self.send_header("Connection", "close")
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(file.read_bytes())
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass

    def json(self, value):
        self.reply(200, body=(json.dumps(value) + "\n").encode(), content_type="application/json")

    def reply(self, status, body=b"", content_type="text/plain", cors=False, headers=None):
        try:
            self.send_response(status)
            if cors:
                self.send_header("Access-Control-Allow-Origin", self.server.allow_origin)
                self.send_header("Vary", "Origin")
            self.send_header("Cache-Control", "no-store")
            if body:
                self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            for name, value in (headers or {}).items():
                self.send_header(name, value)
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True  # the client gave up, e.g. an aborted probe

    def log_message(self, format, *args):
        if self.server.verbose:
            sys.stderr.write("devservice: " + (format % args) + "\n")


class DevService(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, args, tls, port=None):
        super().__init__((args.host, args.port if port is None else port), Handler)
        self.tls = tls
        self.ready = ReadyAnswer(args.status, args.delay, args.redirect)
        self.sign_in = SignIn(args.oauth_outcome)
        self.faults = Faults()
        self.allow_origin = args.allow_origin
        self.page_dirs = [Path(d).resolve() for d in (args.pages or [])] + [PAGES]
        self.updates = None if args.updates is None else args.updates.resolve()
        self.update_length = "declare"
        self.verbose = args.verbose
        self.lock = threading.Lock()
        self.authorizations = 0
        self.updates_served = {}  # update file name -> times served
        self.demo = ""
        self.probes = {}

    def count_update(self, name):
        with self.lock:
            self.updates_served[name] = self.updates_served.get(name, 0) + 1

    def updates_counts(self):
        with self.lock:
            return dict(self.updates_served)

    def demo_step(self, step):
        """The demo dashboard's progress, which scripts/run follows; a step given replaces it."""
        with self.lock:
            if step is not None:
                self.demo = step
            return {"step": self.demo}

    def count_authorization(self):
        with self.lock:
            self.authorizations += 1

    def reset_authorizations(self):
        with self.lock:
            self.authorizations = 0
            self.probes.clear()

    def count_probe(self, name):
        with self.lock:
            self.probes[name] = self.probes.get(name, 0) + 1

    def probe_counts(self):
        with self.lock:
            return dict(self.probes)

    def finish_request(self, request, client_address):
        if self.tls is None:
            return super().finish_request(request, client_address)
        # The handshake runs on the request's own thread, so a slow client blocks nobody else.
        try:
            with self.tls.wrap_socket(request, server_side=True) as stream:
                super().finish_request(stream, client_address)
        except (ssl.SSLError, OSError):
            pass

    def stats(self):
        with self.lock:
            authorizations = self.authorizations
        return {**self.ready.stats(), **self.sign_in.stats(), "authorizations": authorizations}

    def find_page(self, path):
        name = path.strip("/") or "index"
        for folder in self.page_dirs:
            for candidate in (folder / name, folder / (name + ".html")):
                candidate = candidate.resolve()
                if candidate.is_relative_to(folder) and candidate.is_file():
                    return candidate
        return None

    def set_update_length(self, query):
        """Whether update files are sent with a Content-Length ("declare") or without ("omit")."""
        length = query.get("length", ["declare"])[0]
        if length not in ("declare", "omit"):
            raise ValueError("length must be declare or omit")
        with self.lock:
            self.update_length = length
        return {"length": length}

    def find_update(self, name):
        """A file under the updates folder; folders, and names that climb out of it, are not."""
        parts = name.split("/")
        if any(part in ("", ".", "..") or "\0" in part for part in parts):
            return None
        candidate = self.updates.joinpath(*parts).resolve()
        if candidate.is_relative_to(self.updates) and candidate.is_file():
            return candidate
        return None


def make_certificate(cert, key, reuse=False, fresh=False):
    """A self-signed certificate for localhost at cert and key. A pair already there that stays
    valid for another day is kept (services started side by side, and shells that already trust
    it, go on working); `reuse` keeps any pair there, `fresh` always makes a new one. Services
    starting at the same time make one pair between them: the first takes a lock beside it."""
    cert.parent.mkdir(parents=True, exist_ok=True)
    with open(cert.with_name(f".{cert.name}.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not fresh and cert.is_file() and key.is_file() and (reuse or still_valid(cert)):
            return
        write_certificate(cert, key)


def still_valid(cert):
    return subprocess.run(["openssl", "x509", "-checkend", "86400", "-noout", "-in", str(cert)],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def write_certificate(cert, key):
    """A fresh pair, written atomically over cert and key."""
    staged = {}
    for path in (cert, key):
        path.parent.mkdir(parents=True, exist_ok=True)
        staged[path] = path.with_name(f".{path.name}.{os.getpid()}.tmp")
    try:
        subprocess.run(
            ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-days", "30", "-subj", "/CN=localhost",
             "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
             "-keyout", str(staged[key]), "-out", str(staged[cert])],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # The key first: whoever sees the new certificate can also use its key.
        os.replace(staged[key], key)
        os.replace(staged[cert], cert)
    finally:
        for path in staged.values():
            path.unlink(missing_ok=True)


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=47443, help="port to listen on (0: any free)")
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on")
    parser.add_argument("--cert", required=True, type=Path, help="where to write the certificate")
    parser.add_argument("--key", type=Path, help="where to write the key (default: beside --cert)")
    parser.add_argument("--status", type=int, default=200, help="status of the readiness answer")
    parser.add_argument("--delay", type=float, default=0, help="seconds before it answers")
    parser.add_argument("--redirect", action="store_true", help="answer readiness with a redirect")
    parser.add_argument("--oauth-outcome", choices=OUTCOMES, default="code",
                        help="how the sign-in bridge page ends: with a code or with an error")
    parser.add_argument("--pages", action="append", help="extra folder of pages (repeatable)")
    parser.add_argument("--allow-origin", default="quorvin://localhost",
                        help="origin allowed to read the readiness answer")
    parser.add_argument("--updates", type=Path,
                        help="folder of update files served under " + UPDATES_PATH)
    parser.add_argument("--http-port", type=int,
                        help="also serve the same pages over plain http on this port")
    parser.add_argument("--reuse-cert", action="store_true",
                        help="keep the certificate and key already at --cert and --key")
    parser.add_argument("--fresh-cert", action="store_true",
                        help="make a new certificate even if a valid one is there")
    parser.add_argument("--verbose", action="store_true", help="log every request to stderr")
    args = parser.parse_args(argv)
    if args.key is None:
        args.key = args.cert.with_name(args.cert.stem + "-key.pem")
    return args


def main(argv):
    args = parse_args(argv)
    try:
        make_certificate(args.cert, args.key, args.reuse_cert, args.fresh_cert)
    except subprocess.CalledProcessError as error:
        sys.exit("devservice: openssl failed: " + error.stderr.decode(errors="replace"))
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(args.cert, args.key)
    servers = [DevService(args, tls)]
    if args.http_port is not None:
        plain = DevService(args, None, args.http_port)
        # One state for both, probe counts included.
        plain.ready, plain.sign_in, plain.faults = servers[0].ready, servers[0].sign_in, servers[0].faults
        plain.lock, plain.probes = servers[0].lock, servers[0].probes
        servers.append(plain)

    stop = threading.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda *_: stop.set())
    for server in servers:
        threading.Thread(target=server.serve_forever, args=(0.1,), daemon=True).start()
    print(f"devservice ready on https://localhost:{servers[0].server_address[1]}", flush=True)
    while not stop.wait(0.5):
        pass
    for server in servers:
        server.shutdown()
        server.server_close()


if __name__ == "__main__":
    main(sys.argv[1:])
