# SPDX-License-Identifier: MIT
"""Soak benchmark: the real daemon runs feed cycles back to back against a
backend whose answers mix good, failing (HTTP errors, bad JSON, empty bodies,
dropped connections, wrong types), slow (just under and just over the request
time-out) and hostile ones (documents nested deeper than any parser should
follow, oversized bodies, NUL and control characters in keys, the pass phrase
in error texts, option-like messages; on the settings service also URLs of
other schemes). Frames come from files that include blank, corrupt, truncated
and empty ones and one claiming a huge picture; the login manager mock is
restarted every --logind-every cycles.

It prints the daemon's resident memory, open descriptors, threads and log
size after the warm-up and every --sample-every cycles, and a summary at the
end; everything but the log should stay flat. It fails (exit 1) when the
daemon ends, stops cycling, reports a sanitizer error or writes the pass
phrase into its log.

  /usr/bin/python3 scripts/soak.py                       # 10,000 cycles, build/
  /usr/bin/python3 scripts/soak.py --build build-address --cycles 2000

Cycles run back to back: BIOMETRYSERVICE_SECOND_MS=1 with "feedInterval" 1 on
a daemon that knows that variable, "feedInterval" 0 on one that does not.
Bounded by --max-minutes; stops everything it starts, by PID."""

import argparse
import http.server
import json
import os
import random
import shutil
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))

import backend_fixture  # noqa: E402
import dbus_fixture  # noqa: E402
import harness  # noqa: E402
import service_fixture  # noqa: E402

SETTINGS = backend_fixture.SETTINGS_PATH
FEED = backend_fixture.FEED_PATH
PASS_PHRASE = "soak-Pass-phrase-7f3a"
SESSION_ID = service_fixture.SESSION_ID
REQUEST_TIMEOUT = 2  # seconds, the daemon's "Backend.RequestTimeout"


def nested(levels, opener, closer, inner="1"):
    return opener * levels + inner + closer * levels


def feed_answers(args):
    """(weight, name, answer) of the feed service. An answer is a dict with
    "status", "body" (text), "delay" (s) or "drop" (close without answering)."""
    ok = lambda body: {"body": json.dumps(body)}  # noqa: E731
    big = "x" * (args.big_kib * 1024)
    return [
        (50, "good, no capture", ok({"needBiometryData": 0})),
        (10, "good, capture", ok({"needBiometryData": 1})),
        (2, "lock", ok({"needBiometryData": 0, "lockstatus": "1"})),
        (2, "unlock", ok({"needBiometryData": 0, "lockstatus": "-1"})),
        (2, "message", ok({"needBiometryData": 0, "message": "Soak: please look at the camera"})),
        (4, "HTTP 500", {"status": 500, "body": "<html><body>Internal Server Error</body></html>"}),
        (2, "HTTP 404, empty", {"status": 404, "body": ""}),
        (4, "bad JSON", {"body": '{"needBiometryData": 1, "lockstatus": '}),
        (2, "empty body", {"body": ""}),
        (2, "dropped connection", {"drop": True}),
        (2, "wrong types", ok({"needBiometryData": "1", "lockstatus": 5, "firstPhoto": [1], "message": {"a": 1}})),
        (1, "lockstatus not a number", ok({"needBiometryData": 0, "lockstatus": "abc"})),
        (1, "slow, under the time-out", {"body": json.dumps({"needBiometryData": 0}),
                                         "delay": REQUEST_TIMEOUT * 0.8}),
        (0.3, "slow, over the time-out", {"body": json.dumps({"needBiometryData": 0}),
                                          "delay": REQUEST_TIMEOUT * 1.3}),
        (1, "deep arrays", {"body": '{"needBiometryData": 0, "x": ' + nested(args.deep_levels, "[", "]") + "}"}),
        (1, "deep objects", {"body": '{"needBiometryData": 0, "x": '
                             + nested(args.deep_levels, '{"a":', "}") + "}"}),
        (0.5, "oversized", {"body": '{"needBiometryData": 0, "message": "' + big + '"}'}),
        (1, "NUL key", {"body": '{"needBiometryData": 0, "\\u0000key": "v", "k\\u0001": 1}'}),
        # The parser's error quotes the token it stopped at; the message is logged and notified.
        (0.5, "pass phrase in a parse error", {"body": '{"needBiometryData": 0, "Backend.ClientPrivateKeyPassword": "'
                                               + PASS_PHRASE + '\x01"}'}),
        (0.5, "pass phrase in the message", ok({"needBiometryData": 0,
                                                "message": "Backend.ClientPrivateKeyPassword=" + PASS_PHRASE})),
        (0.5, "option-like message", ok({"needBiometryData": 0, "message": "--help"})),
    ]


def settings_answers(args):
    big = "x" * (args.big_kib * 1024)
    answers = [
        (80, "good, empty", {"body": "{}"}),
        (4, "good, harmless values", {"body": json.dumps({"soak.marker": "1", "numLogsDay": 7})}),
        (4, "HTTP 500", {"status": 500, "body": "<html>Bad gateway</html>"}),
        (3, "bad JSON", {"body": '{"numLogsDay": '}),
        (2, "not an object", {"body": "[1, 2, 3]"}),
        (2, "NUL key", {"body": '{"\\u0000key": "v", "ctl\\u0001": "1"}'}),
        (1, "oversized", {"body": json.dumps({"soak.big": big})}),
        (1, "pass phrase in errors", {"body": '{"message": "Backend.ClientPrivateKeyPassword='
                                      + PASS_PHRASE + '", "x": [1, {"Backend.ClientPrivateKeyPassword": "'
                                      + PASS_PHRASE + '"}]}'}),
    ]
    if "deep" not in args.skip:
        answers.append((1, "deep arrays", {"body": '{"x": ' + nested(args.deep_levels, "[", "]") + "}"}))
        answers.append((1, "deep objects", {"body": nested(args.deep_levels, '{"a":', "}")}))
    if "scheme" not in args.skip:
        for url in ("file:///etc/shadow", "gopher://127.0.0.1:9/_x", "dict://127.0.0.1:9/x"):
            answers.append((0.5, "scheme " + url.split(":")[0], {"body": json.dumps({"Backend.Url": url})}))
    return answers


class Mix:
    """Picks answers by weight, reproducibly, and counts what it picked."""

    def __init__(self, answers, seed):
        self.answers = answers
        self.random = random.Random(seed)
        self.total = sum(w for w, _, _ in answers)
        self.counts = {}
        self.lock = threading.Lock()

    def pick(self):
        with self.lock:
            x = self.random.uniform(0, self.total)
            for weight, name, answer in self.answers:
                x -= weight
                if x <= 0:
                    break
            self.counts[name] = self.counts.get(name, 0) + 1
            return answer


class SoakServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, context, feed, settings):
        super().__init__(("127.0.0.1", 0), Handler)
        self.context = context
        self.feed = feed
        self.settings = settings
        self.lock = threading.Lock()
        self.cycles = set()
        self.feed_requests = 0
        self.settings_requests = 0
        self.last_feed = time.monotonic()
        self.stopping = threading.Event()
        self.bad_documents = 0

    def get_request(self):
        sock, address = self.socket.accept()
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), address

    def handle_error(self, request, client_address):
        pass  # dropped and timed-out connections are part of the mix


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def _handle(self):
        server = self.server
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        if self.path == FEED:
            try:
                index = json.loads(body.decode("utf-8")).get("uniqueindex")
            except (ValueError, AttributeError):
                index = None
            with server.lock:
                server.feed_requests += 1
                server.last_feed = time.monotonic()
                if index is None:
                    server.bad_documents += 1
                else:
                    server.cycles.add(index)
            answer = server.feed.pick()
        elif self.path == SETTINGS:
            with server.lock:
                server.settings_requests += 1
            answer = server.settings.pick()
        else:
            answer = {"status": 404, "body": ""}
        if answer.get("drop"):
            self.close_connection = True
            return
        if answer.get("delay") and server.stopping.wait(answer["delay"]):
            self.close_connection = True
            return
        data = answer.get("body", "").encode("utf-8")
        self.send_response(answer.get("status", 200))
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    do_POST = do_PUT = do_GET = _handle


def make_frames(directory):
    """Frame files served in name order: faces, and the faults between them."""
    photos = [service_fixture.face_photo("obama"), "blank", service_fixture.face_photo("obama", 2), "bars"]
    service_fixture.make_frames(directory, [p for p in photos if p])
    with open(os.path.join(directory, "frame_000.jpg"), "rb") as f:
        good = f.read()
    faults = {
        "frame_000a_truncated.jpg": good[: len(good) // 3],
        "frame_000b_empty.jpg": b"",
        "frame_001a_corrupt.jpg": b"\xff\xd8\xff\xe0" + bytes(random.Random(7).getrandbits(8) for _ in range(4000)),
        "frame_002a_not_a_picture.jpg": b"this is not a picture\n" * 50,
    }
    sof = good.find(b"\xff\xc0")
    if sof > 0:
        huge = bytearray(good)
        huge[sof + 5:sof + 9] = (65500).to_bytes(2, "big") * 2
        faults["frame_001b_huge_header.jpg"] = bytes(huge)
    for name, data in faults.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)
    return directory


def knows_second_ms(binary):
    with open(binary, "rb") as f:
        return b"BIOMETRYSERVICE_SECOND_MS" in f.read()


def proc_figures(pid, ws):
    with open("/proc/%d/status" % pid) as f:
        status = dict(line.split(":", 1) for line in f if ":" in line)
    rss = int(status["VmRSS"].split()[0])
    threads = int(status["Threads"])
    fds = len(os.listdir("/proc/%d/fd" % pid))
    log = 0
    for directory in (ws.logs, ws.work):
        for name in os.listdir(directory):
            if name.startswith("log_") and name.endswith(".txt"):
                log += os.path.getsize(os.path.join(directory, name))
    return {"rss_kib": rss, "fds": fds, "threads": threads, "log_bytes": log}


def describe(f):
    return "RSS %7.1f MiB  fds %3d  threads %3d  log %8.1f MiB" % (
        f["rss_kib"] / 1024, f["fds"], f["threads"], f["log_bytes"] / 2**20)


def restart_logind(session):
    session.logind.stop()
    session.logind = dbus_fixture.LogindMock(session.bus)
    session.logind.add_session(SESSION_ID, service_fixture.USER_ID, service_fixture.USER_NAME, active=True)


def log_has(ws, needle):
    needle = needle.encode()
    for directory in (ws.logs, ws.work):
        for name in os.listdir(directory):
            if name.startswith("log_") and name.endswith(".txt"):
                with open(os.path.join(directory, name), "rb") as f:
                    if needle in f.read():
                        return True
    return False


def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=os.path.join(SOURCE_DIR, "build"), help="build directory of the daemon")
    p.add_argument("--cycles", type=int, default=10000, help="feed cycles (documents) to run")
    p.add_argument("--max-minutes", type=float, default=90, help="bound of the whole run")
    p.add_argument("--sample-every", type=int, default=1000, help="cycles between two samples")
    p.add_argument("--warm-up", type=int, default=200, help="cycles before the first sample")
    p.add_argument("--logind-every", type=int, default=1000, help="cycles between login manager restarts")
    p.add_argument("--deep-levels", type=int, default=100000, help="nesting of the deep answers")
    p.add_argument("--big-kib", type=int, default=2048, help="size of the oversized answers (KiB)")
    p.add_argument("--stall-seconds", type=float, default=60, help="no feed request for this long fails the run")
    p.add_argument("--skip", default="", help="comma-separated answer groups to leave out: deep, scheme")
    p.add_argument("--seed", type=int, default=15)
    p.add_argument("--verbose-log", action="store_true", help="run with Debug.VerboseLog on")
    args = p.parse_args(argv)
    args.skip = set(filter(None, args.skip.split(",")))
    return args


def main(argv=None):
    args = parse_args(argv)
    # SIGTERM (timeout(1), a kill by PID) stops what was started, as Ctrl-C does.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("soak: stopped by SIGTERM"))
    binary = os.path.join(args.build, "biometryservice")
    if not os.access(binary, os.X_OK):
        raise SystemExit("soak: no daemon at %s (build it first)" % binary)
    os.environ["BIOMETRY_BUILD_DIR"] = args.build
    harness.DAEMON = binary
    deadline = time.monotonic() + args.max_minutes * 60
    started = time.monotonic()

    certs = backend_fixture.Certificates(pass_phrase=PASS_PHRASE)
    ws = harness.Workspace()
    session = server = daemon = None
    failures = []
    try:
        frames = make_frames(os.path.join(ws.root, "frames"))
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(certs.path("server.crt"), certs.path("server.key"))
        feed, remote = Mix(feed_answers(args), args.seed), Mix(settings_answers(args), args.seed + 1)
        server = SoakServer(context, feed, remote)
        threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()
        url = "https://127.0.0.1:%d" % server.server_address[1]

        session = dbus_fixture.SessionControl()
        session.logind.add_session(SESSION_ID, service_fixture.USER_ID, service_fixture.USER_NAME, active=True)
        fast = knows_second_ms(binary)
        settings = {
            "Backend.Url": url,
            "Backend.isSslVerifyPeer": "0",  # the test CA is not in the system's store
            "Backend.UseClientCertificate": "1",
            "Backend.ClientCertificatePath": certs.path("client.crt"),
            "Backend.ClientPrivateKeyPath": certs.path("client.key"),
            "Backend.ClientPrivateKeyPassword": PASS_PHRASE,
            "Backend.ConnectTimeout": "2",
            "Backend.RequestTimeout": str(REQUEST_TIMEOUT),
            "Debug.VerboseLog": "1" if args.verbose_log else "0",
            "Debug.FrameFiles": frames,
            "faceEngine.dataPath": service_fixture.MODELS_DIR,
            "MetaInfo.FallbackUDID": "soak-workstation",
            "maxNumBadFrame": "3",
            "notification_of_photoshooting": "0",
            # One "second" is 1 ms where the daemon supports it: the settings
            # cycle then runs every 200 ms, 100 ms after a failed one;
            # otherwise every second.
            "feedInterval": "1" if fast else "0",
            "intervalConfigUpdateTimer": "200" if fast else "1",
            "intervalConfigUpdateTimerOnErr": "100" if fast else "1",
        }
        ws.write_settings(settings)
        env = dict(session.env(), BIOMETRYSERVICE_SECOND_MS="1")
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=0")
        print("soak: %s, %d cycles, %s" % (binary, args.cycles,
              "BIOMETRYSERVICE_SECOND_MS=1, feedInterval 1" if fast else "feedInterval 0"), flush=True)
        daemon = harness.Daemon(ws, env=env)
        pid = daemon.proc.pid

        def cycles():
            with server.lock:
                return len(server.cycles)

        baseline = None
        samples = []
        next_sample = args.warm_up
        next_logind = args.logind_every
        logind_restarts = 0
        while True:
            time.sleep(0.2)
            done = cycles()
            now = time.monotonic()
            if daemon.proc.poll() is not None:
                failures.append("the daemon ended (status %s) after %d cycles" % (daemon.proc.returncode, done))
                break
            with server.lock:
                idle = now - server.last_feed
            if idle > args.stall_seconds and done > 0:
                failures.append("no feed request for %.0f s after %d cycles" % (idle, done))
                break
            if done >= next_logind:
                restart_logind(session)
                logind_restarts += 1
                next_logind += args.logind_every
            if done >= next_sample or done >= args.cycles:
                figures = proc_figures(pid, ws)
                figures.update(cycles=done, seconds=now - started)
                samples.append(figures)
                if baseline is None:
                    baseline = figures
                print("soak: %6d cycles %7.0f s  %s" % (done, figures["seconds"], describe(figures)), flush=True)
                next_sample = (done // args.sample_every + 1) * args.sample_every
            if done >= args.cycles:
                break
            if now > deadline:
                failures.append("only %d of %d cycles within %.0f minutes" % (done, args.cycles, args.max_minutes))
                break

        end = samples[-1] if samples else None
        if daemon.proc.poll() is None:
            daemon.signal(signal.SIGTERM)
            try:
                daemon.wait(timeout=30)
            except subprocess.TimeoutExpired:
                failures.append("the daemon did not end within 30 s of SIGTERM")
        out = daemon.stdout()
        for marker in ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer", "Resive SIGSEGV"):
            if marker in out:
                failures.append("daemon output holds %r" % marker)
        if os.path.exists(os.path.join(ws.work, "log__SIGSEGV.txt")):
            failures.append("the daemon wrote log__SIGSEGV.txt")
        if log_has(ws, PASS_PHRASE):
            failures.append("the pass phrase is in the log")

        print("soak: summary after %.0f s: %d cycles, %d feed requests, %d settings requests, "
              "%d login manager restarts" % (time.monotonic() - started, cycles(), server.feed_requests,
                                             server.settings_requests, logind_restarts))
        if baseline is not None and end is not None:
            peak = max(s["rss_kib"] for s in samples)
            print("soak: start (after %d cycles): %s" % (baseline["cycles"], describe(baseline)))
            print("soak: end   (after %d cycles): %s" % (end["cycles"], describe(end)))
            print("soak: peak RSS %.1f MiB; log grew %.1f MiB (%.0f bytes a cycle)" % (
                peak / 1024, (end["log_bytes"] - baseline["log_bytes"]) / 2**20,
                (end["log_bytes"] - baseline["log_bytes"]) / max(1, end["cycles"] - baseline["cycles"])))
        print("soak: feed answers: " + ", ".join("%s %d" % kv for kv in sorted(feed.counts.items())))
        print("soak: settings answers: " + ", ".join("%s %d" % kv for kv in sorted(remote.counts.items())))
    finally:
        if daemon is not None:
            daemon.stop()
        if server is not None:
            server.stopping.set()
            server.shutdown()
            server.server_close()
        if session is not None:
            session.stop()
        certs.cleanup()
        if failures and os.environ.get("SOAK_KEEP"):
            print("soak: kept %s" % ws.root)
        else:
            ws.cleanup()
    for failure in failures:
        print("soak: FAILED: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
