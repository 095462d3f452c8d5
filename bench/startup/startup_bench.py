#!/usr/bin/env python3
"""Start-up, memory and second start of the shell against its baselines, interleaved in one run.

Run it on an X server and a session bus of its own (tests/support/gui-session). It serves the
readiness address and the dashboard on the build's service origin itself, with a certificate
written where the build expects it. Each round starts every contender once, in an order that
rotates: the time from exec to the dashboard's load event (the page reports it to the service),
then, 2 s later, the memory of all the contender's processes: their PSS (/proc/<pid>/smaps_rollup)
and their anonymous plus shared memory (RssAnon + RssShmem of /proc/<pid>/status), which other
processes mapping the same libraries cannot skew. The bare program runs three ways: with the
shell's rendering settings (the fair baseline), with WebKit's defaults, and loading the dashboard
directly without the startup page (the floor of any flow). While the shell runs, a second shell
process, the GIO-only program and a plain C program without any code of the shell (it also
requests the bus name first) take turns handing over a sign-in link. Prints ROW lines: figure, ours, baseline, ratio of medians, spread of the per-round ratios
(half the interquartile range), rounds.
"""

import argparse
import json
import os
import shutil
import signal
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import urlsplit

READY_PATH = "/api/health/ready"
LOADED_PATH = "/__bench/loaded"
# The page reports its load event, with the navigation's timing in the page (ms from the start of
# the navigation to the dashboard) as the body.
NAVIGATION_MARKS = ("requestStart", "responseStart", "responseEnd", "domInteractive",
                    "domContentLoadedEventStart", "loadEventStart")
BEACON = (b"<script>addEventListener('load', () => { const n = performance.getEntriesByType("
          b"'navigation')[0] || {}; fetch('" + LOADED_PATH.encode() + b"', { method: 'POST', "
          b"keepalive: true, body: JSON.stringify(" + json.dumps(NAVIGATION_MARKS).encode() +
          b".map((k) => n[k] ?? null)) }); });</script>\n")
SETTLE_SECONDS = 2.0
TIMEOUT_SECONDS = 30.0
DEEP_LINK = "cz.quorvin.app://auth?state=AAAAAAAAAAAAAAAAAAAAAA&code=" + "B" * 43


class Service(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port, tls, dashboard):
        super().__init__(("127.0.0.1", port), Handler)
        self.tls, self.dashboard = tls, dashboard
        self.loaded = threading.Condition()
        self.loads = []
        self.seen = {}  # what arrived since the last reset: "connect", the probe, the dashboard
        # Answer as the service did before it behaved like a production one (Nagle's algorithm
        # on, headers and body written apart), for the row that shows what that cost.
        self.stalling = False

    def note(self, what):
        with self.loaded:
            self.seen.setdefault(what, time.monotonic())

    def reset_seen(self):
        with self.loaded:
            self.seen = {}

    def finish_request(self, request, client_address):
        self.note("connect")
        try:
            with self.tls.wrap_socket(request, server_side=True) as stream:
                super().finish_request(stream, client_address)
        except (ssl.SSLError, OSError):
            pass

    def mark_loaded(self, marks):
        with self.loaded:
            self.seen["marks"] = marks
            self.loads.append(time.monotonic())
            self.loaded.notify_all()

    def wait_loaded(self, count, timeout):
        with self.loaded:
            self.loaded.wait_for(lambda: len(self.loads) >= count, timeout)
            return self.loads[count - 1] if len(self.loads) >= count else None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # As a production server answers (and tools/devservice): Nagle's algorithm off, the headers
    # held in the write buffer until the body joins them, one TLS record where they fit.
    disable_nagle_algorithm = True
    wbufsize = 64 * 1024

    def setup(self):
        if self.server.stalling:
            self.disable_nagle_algorithm, self.wbufsize = False, 0
        super().setup()

    def do_OPTIONS(self):
        self.reply(204, cors=True, extra={"Access-Control-Allow-Methods": "GET, HEAD, OPTIONS"})

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        path = urlsplit(self.path).path
        if path == READY_PATH:
            self.server.note("probe")
            return self.reply(200, b"ready\n", cors=True)
        if path == "/dashboard":
            self.server.note("dashboard")
            return self.reply(200, self.server.dashboard, "text/html; charset=utf-8")
        self.reply(404, b"not found\n")

    def do_POST(self):
        if urlsplit(self.path).path == LOADED_PATH:
            body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
            try:
                marks = json.loads(body)
            except ValueError:
                marks = None
            self.server.mark_loaded(marks if isinstance(marks, list) else None)
            return self.reply(204)
        self.reply(404, b"not found\n")

    def reply(self, status, body=b"", content_type="text/plain", cors=False, extra=None):
        try:
            self.send_response(status)
            if cors:
                self.send_header("Access-Control-Allow-Origin", self.headers.get("Origin") or "*")
            self.send_header("Cache-Control", "no-store")
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            for name, value in (extra or {}).items():
                self.send_header(name, value)
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True

    def log_message(self, *args):
        pass


def start_service(config):
    cert = Path(config["cert"])
    key = cert.with_name(cert.stem + "-key.pem")
    cert.parent.mkdir(parents=True, exist_ok=True)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "30", "-subj", "/CN=localhost",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(cert, key)
    page = without_features(Path(config["dashboard_page"]).read_bytes())
    service = Service(urlsplit(config["origin"]).port or 443, tls, page.replace(
        b"</body>", BEACON + b"</body>") if b"</body>" in page else page + BEACON)
    threading.Thread(target=service.serve_forever, args=(0.05,), daemon=True).start()
    return service


def without_features(page):
    """The demo dashboard with its features off: with the shell's bridge it would log, fetch and
    poll the update manifest after its load event, which a contender without the bridge never
    does, and the memory taken 2 s later would count the page's extra work as the shell's."""
    switch = b"const FEATURES = true;"
    if switch not in page:
        sys.exit("startup_bench: the dashboard page has no FEATURES switch")
    return page.replace(switch, b"const FEATURES = false;")


def processes_of(root, session):
    """The root and every process below it or in its session (some helpers are re-parented)."""
    parents, sessions = {}, {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        parents[int(entry.name)], sessions[int(entry.name)] = int(fields[1]), int(fields[3])
    found = {pid for pid, sid in sessions.items() if sid == session} | {root}
    grown = True
    while grown:
        more = {pid for pid, parent in parents.items() if parent in found} - found
        found |= more
        grown = bool(more)
    return found


def kib_fields(path, names):
    """The sum of the given "Name: N kB" fields of a /proc file, 0 for a process that is gone."""
    try:
        return sum(int(line.split()[1]) for line in Path(path).read_text().splitlines()
                   if line.split(":", 1)[0] in names)
    except OSError:
        return 0


def cpu_seconds(pids):
    """User plus system time the processes have used so far."""
    ticks = 0
    for pid in pids:
        try:
            fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        ticks += int(fields[11]) + int(fields[12])
    return ticks / os.sysconf("SC_CLK_TCK")


def memory_kib(pids):
    """PSS and anonymous + shared memory of the processes, in KiB."""
    pss = sum(kib_fields(f"/proc/{pid}/smaps_rollup", ("Pss",)) for pid in pids)
    own = sum(kib_fields(f"/proc/{pid}/status", ("RssAnon", "RssShmem")) for pid in pids)
    return pss, own


def stop(process):
    pids = processes_of(process.pid, process.pid)
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except OSError:
            pass
    try:
        process.wait(5)
    except subprocess.TimeoutExpired:
        pass
    for pid in processes_of(process.pid, process.pid) | pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    process.wait()
    time.sleep(0.3)  # helpers of the web engine go with their parent


PHASES = ("connect", "probe", "dashboard")


class Contender:
    def __init__(self, name, command, home, env=None, stalling=False):
        self.name, self.command, self.home = name, command, home
        self.stalling = stalling  # served as the service answered before (Service.stalling)
        self.env = dict(os.environ, HOME=str(home), XDG_DATA_HOME=str(home / "data"),
                        XDG_CACHE_HOME=str(home / "cache"), XDG_CONFIG_HOME=str(home / "config"),
                        **(env or {}))
        self.shown, self.memory, self.own_memory = [], [], []
        self.phases = {phase: [] for phase in PHASES}
        self.marks = []  # the dashboard's navigation timing, per run
        self.cpu = []  # CPU time of all its processes at the load event

    def start(self):
        return subprocess.Popen(self.command, env=self.env, start_new_session=True,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def timed_exit(command, env):
    began = time.monotonic()
    status = subprocess.run(command, env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL).returncode
    elapsed = time.monotonic() - began
    return elapsed if status == 0 else None


def one_run(contender, service, record, measure_memory=True, second_start=None):
    count = len(service.loads) + 1
    service.reset_seen()
    service.stalling = contender.stalling
    began = time.monotonic()
    process = contender.start()
    try:
        loaded = service.wait_loaded(count, TIMEOUT_SECONDS)
        if loaded is None:
            print(f"startup_bench: {contender.name} did not load the dashboard", file=sys.stderr)
            return
        seen = dict(service.seen)
        cpu = cpu_seconds(processes_of(process.pid, process.pid))
        if record:
            contender.cpu.append(cpu)
            contender.shown.append(loaded - began)
            for phase in PHASES:
                if phase in seen:
                    contender.phases[phase].append(seen[phase] - began)
            if seen.get("marks") and len(seen["marks"]) == len(NAVIGATION_MARKS):
                contender.marks.append(seen["marks"])
        if measure_memory:
            time.sleep(SETTLE_SECONDS)
            pss, own = memory_kib(processes_of(process.pid, process.pid))
            if record:
                contender.memory.append(pss)
                contender.own_memory.append(own)
        if second_start:
            second_start()
    finally:
        stop(process)


def median(values):
    return statistics.median(values)


def spread(ours, baseline):
    ratios = [a / b for a, b in zip(ours, baseline) if b]
    if len(ratios) < 2:
        return "-"
    q = statistics.quantiles(ratios, n=4, method="inclusive")
    return f"±{(q[2] - q[0]) / 2 / median(ratios) * 100:.0f}%"


def row(figure, ours, baseline, unit, scale, digits=0):
    if not ours or not baseline:
        return
    a, b = median(ours) * scale, median(baseline) * scale
    ratio = f"{a / b:.2f}×"
    if unit == "MiB":
        ratio += f" ({a - b:+.0f} MiB)"
    print(f"ROW\t{figure}\t{a:.{digits}f} {unit}\t{b:.{digits}f} {unit}\t{ratio}\t"
          f"{spread(ours, baseline)}\t{min(len(ours), len(baseline))}", flush=True)


def variant(text):
    """LABEL:VAR=VALUE[,VAR=VALUE...] -> (label, environment)."""
    label, _, assignments = text.partition(":")
    env = dict(item.split("=", 1) for item in assignments.split(",") if "=" in item)
    if not label or not env:
        raise argparse.ArgumentTypeError(f"expected LABEL:VAR=VALUE[,VAR=VALUE], got {text!r}")
    return label, env


def print_phases(contenders):
    """When each contender's requests reached the service, as medians from exec (not rows)."""
    for contender in contenders:
        if not contender.shown:
            continue
        found = [f"{phase} {median(contender.phases[phase]) * 1000:.0f}"
                 for phase in PHASES if contender.phases[phase]]
        print(f"PHASE\t{contender.name}\t" + ", ".join(found) +
              f", load {median(contender.shown) * 1000:.0f} ms; CPU time by then "
              f"{median(contender.cpu) * 1000:.0f} ms", flush=True)
        runs = [marks for marks in contender.marks if None not in marks]
        if runs:
            found = [f"{name} {median(marks[i] for marks in runs):.0f}"
                     for i, name in enumerate(NAVIGATION_MARKS)]
            print(f"PHASE\t{contender.name}, in the dashboard\t" + ", ".join(found) + " ms",
                  flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("config", type=Path, help="startup_bench.json of the build")
    parser.add_argument("--runs", type=int, default=10, help="rounds (default 10)")
    parser.add_argument("--handovers", type=int, default=3, help="second starts per round")
    parser.add_argument("--no-chromium", action="store_true", help="leave chromium --app out")
    parser.add_argument("--chromium", help="the chromium to run (default: chromium on PATH; "
                        "bench/fetch-chromium unpacks one without installing it)")
    parser.add_argument("--row", action="append", default=[], metavar="PREFIX",
                        help="only the rows whose figure starts with PREFIX (repeatable); only "
                        "the contenders, the memory samples and the second starts they need run")
    parser.add_argument("--shell-variant", action="append", default=[], type=variant,
                        metavar="LABEL:VAR=VALUE[,...]",
                        help="also start the shell with these environment variables, and compare "
                        "it with the shell and the baselines (repeatable; for trying a lever)")
    parser.add_argument("--bare-variant", action="append", default=[], type=variant,
                        metavar="LABEL:VAR=VALUE[,...]",
                        help="the same for the bare program with the shell's rendering settings")
    args = parser.parse_args()
    config = json.loads(args.config.read_text())
    service = start_service(config)
    dashboard = config["origin"] + "/dashboard"

    scratch = Path(tempfile.mkdtemp(prefix="quorvin-startup-bench-"))
    try:
        shell = Contender("shell", [config["shell"]], scratch / "shell")
        bare = Contender("bare", [config["bare"], "--shell-rendering"], scratch / "bare")
        bare_defaults = Contender("bare, WebKit's defaults", [config["bare"]],
                                  scratch / "bare-defaults")
        bare_direct = Contender("bare, dashboard directly",
                                [config["bare"], "--shell-rendering", "--direct"],
                                scratch / "bare-direct")
        chromium_app = None
        chromium = args.chromium or shutil.which("chromium")
        if chromium and not args.no_chromium:
            profile = scratch / "chromium"
            chromium_app = Contender("chromium", [
                chromium, f"--app={dashboard}", f"--user-data-dir={profile}",
                "--window-size=1280,800", "--ignore-certificate-errors", "--no-first-run",
                "--no-default-browser-check", "--password-store=basic", "--no-sandbox"],
                scratch / "chromium-home")
        elif not chromium:
            print("startup_bench: no chromium, chromium --app left out (bench/deps installs it, "
                  "bench/fetch-chromium unpacks it)", file=sys.stderr)
        stalled_shell = Contender("shell, service with Nagle on and headers apart",
                                  [config["shell"]], scratch / "shell-stalled", stalling=True)
        shell_variants = [Contender(f"shell with {label}", [config["shell"]],
                                    scratch / f"shell-{index}", env)
                          for index, (label, env) in enumerate(args.shell_variant)]
        bare_variants = [Contender(f"bare with {label}", [config["bare"], "--shell-rendering"],
                                   scratch / f"bare-{index}", env)
                         for index, (label, env) in enumerate(args.bare_variant)]

        second, handover, c_handover = [], [], []
        shown = "Dashboard shown, vs "
        same = "bare GTK + WebKitGTK, same rendering settings"
        # (figure, ours, baseline, field, unit, scale, digits); a field of None compares lists
        # held outside the contenders (the second starts).
        rows = [(shown + same, shell, bare, "shown", "ms", 1000, 0),
                (shown + "bare GTK + WebKitGTK, WebKit's defaults", shell, bare_defaults, "shown",
                 "ms", 1000, 0),
                (shown + "bare loading the dashboard directly", shell, bare_direct, "shown", "ms",
                 1000, 0)]
        if chromium_app:
            rows.append((shown + "chromium --app", shell, chromium_app, "shown", "ms", 1000, 0))
        # What the service's old answers (Nagle on, headers and body apart) cost the shell, whose
        # probe and dashboard requests reuse one connection.
        stalled = "Dashboard shown, service with Nagle on and headers apart, vs "
        rows.append((stalled + "the same shell and a prompt service", stalled_shell, shell,
                     "shown", "ms", 1000, 0))
        if chromium_app:
            rows.append((stalled + "chromium --app", stalled_shell, chromium_app, "shown", "ms",
                         1000, 0))
        for ours in shell_variants:
            rows.append((f"Dashboard shown, {ours.name}, vs shell", ours, shell, "shown", "ms",
                         1000, 0))
            rows.append((f"Dashboard shown, {ours.name}, vs {same}", ours, bare, "shown", "ms",
                         1000, 0))
            if chromium_app:
                rows.append((f"Dashboard shown, {ours.name}, vs chromium --app", ours,
                             chromium_app, "shown", "ms", 1000, 0))
        for theirs in bare_variants:
            rows.append((f"Dashboard shown, shell, vs {theirs.name}", shell, theirs, "shown", "ms",
                         1000, 0))
            rows.append((f"Dashboard shown, {theirs.name}, vs bare", theirs, bare, "shown", "ms",
                         1000, 0))
        for kind, field in (("PSS", "memory"), ("anonymous + shared", "own_memory")):
            figure = f"Memory ({kind}), vs "
            rows.append((figure + same, shell, bare, field, "MiB", 1 / 1024, 0))
            if chromium_app:
                rows.append((figure + "chromium --app", shell, chromium_app, field, "MiB",
                             1 / 1024, 0))
        rows.append(("Second start, vs GIO-only hand-over", shell, None, None, "ms", 1000, 1))
        rows.append(("Second start, vs plain C hand-over that requests the name", shell, None,
                     None, "ms", 1000, 1))
        if args.row:
            rows = [r for r in rows if any(r[0].startswith(prefix) for prefix in args.row)]
            if not rows:
                parser.error("no row starts with " + " or ".join(map(repr, args.row)))
        contenders = []
        for figure, ours, theirs, *_ in rows:
            for contender in (ours, theirs):
                if contender is not None and contender not in contenders:
                    contenders.append(contender)
        measure_memory = any(r[3] in ("memory", "own_memory") for r in rows)
        hand_over = any(r[3] is None for r in rows)

        def second_starts():
            for _ in range(args.handovers):
                for command, into in (([config["shell"], DEEP_LINK], second),
                                      ([config["handover"], DEEP_LINK], handover),
                                      ([config["c_handover"], DEEP_LINK], c_handover)):
                    elapsed = timed_exit(command, shell.env)
                    if elapsed is not None:
                        into.append(elapsed)

        # One unrecorded start each: profiles, caches and the page cache are warm for all.
        for contender in contenders:
            one_run(contender, service, False, measure_memory)
        for round_ in range(args.runs):
            shift = round_ % len(contenders)
            for contender in contenders[shift:] + contenders[:shift]:
                one_run(contender, service, True, measure_memory,
                        second_starts if contender is shell and hand_over else None)

        for figure, ours, theirs, field, unit, scale, digits in rows:
            if field is None:
                theirs = c_handover if "plain C" in figure else handover
                row(figure, second, theirs, unit, scale, digits)
            else:
                row(figure, getattr(ours, field), getattr(theirs, field), unit, scale, digits)
        print_phases(contenders)
    finally:
        service.shutdown()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
