#!/usr/bin/env python3
"""Test backend for biometryservice: the settings service and the feed service
on 127.0.0.1, over plain HTTP or HTTPS (optionally requiring a client
certificate), with answers scripted per path and every request recorded.

Python 3 standard library only.

  backend.py [--tls --cert F --key F [--client-ca F]] [--port N] [--port-file F]
             [--script F] [--record F] [--presence [--threshold T]] [--summary F]

Start-up: the chosen port is printed as the first line of standard output,
"PORT <n>", and written to --port-file (replaced atomically), once the server
accepts connections.

Script (--script, JSON, re-read whenever the file changes; rewrite it by
renaming a new file over it): an object from path to a list of answers. Each
answer is an object:
  "status": HTTP status (default 200)
  "body":   a string sent as it stands, or any other JSON value sent as its
            JSON text (default empty)
  "delay":  seconds to wait before answering (default 0)
  "hang":   true to never answer (the connection stays open until the client
            gives up or the backend stops)
  "deep":   {"levels": N, "kind": "array" or "object"}: the body is a document
            nested N levels deep (made here: too deep for any JSON script)
  "pad":    N blank bytes after the body (JSON still, N bytes larger)
  "unframed": true to send the body without Content-Length, ending it by
            closing the connection (the client learns its size only by reading)
The answers of a path are used in order; the last one repeats. Re-reading the
script starts every path at its first answer again. A path without a script
gets the built-in answer: {} on the settings service, {"needBiometryData":0}
on the feed service, 404 elsewhere.

Record (--record): one JSON object per line, appended and flushed at once:
  {"kind":"request","method","path","headers","body","client_cert",...}
  {"kind":"answer","method","path","status","body"} once an answer goes out;
  {"kind":"tls_error","error":...} for a failed TLS handshake.

Presence mode (--presence) answers the feed service itself: it always wants
biometry, keeps the first face descriptor it receives as the enrolled user,
answers "lockstatus" "1" to a document from an unlocked session ("status"
{"blocked": false}) that tried to capture ("needBiometryData" 1) and found no
face, and "-1" to a document from a locked session ("blocked": true) with a face
whose descriptor matches the enrolled one (cosine >= --threshold). It counts
what it saw; the summary goes to --summary as JSON (and to standard error as
"SUMMARY {...}") when the backend stops on SIGTERM or SIGINT, and on SIGUSR1
while it keeps running. A --script entry for the feed path overrides it.
"""

import argparse
import base64
import http.server
import json
import math
import os
import signal
import socketserver
import ssl
import struct
import sys
import threading
import time

SETTINGS_PATH = "/biometric-auth/settings"
FEED_PATH = "/biometric-auth/feed_data"

DEFAULT_ANSWERS = {
    SETTINGS_PATH: {"status": 200, "body": {}},
    FEED_PATH: {"status": 200, "body": {"needBiometryData": 0}},
}

# Errors meaning the client could not look for a face at all, or chose not to
# (lid shut, remote session, session not at the screen): no evidence of
# absence, so presence mode never locks on them.
CAPTURE_NOT_RUN = {"camIsNotAvailable", "biometryDriverInitFailed", "biometryDriverProcessingFailed", "None",
                   "lidClosed", "remoteSession", "sessionInactive"}

DESCRIPTOR_MAGIC = b"FDSC"
DESCRIPTOR_VERSION = 1
DESCRIPTOR_DIMENSION = 512


def decode_descriptor(text):
    """Unit vector of a Base64 descriptor blob, or None when it is not one."""
    try:
        blob = base64.b64decode(text, validate=True)
    except (ValueError, TypeError):
        return None
    if len(blob) < 12 or blob[0:4] != DESCRIPTOR_MAGIC:
        return None
    version, dimension = struct.unpack_from("<II", blob, 4)
    if version != DESCRIPTOR_VERSION or dimension != DESCRIPTOR_DIMENSION:
        return None
    if len(blob) != 12 + 4 * dimension:
        return None
    values = struct.unpack_from("<%df" % dimension, blob, 12)
    if not all(math.isfinite(v) for v in values):
        return None
    norm = math.sqrt(sum(v * v for v in values))
    if norm == 0.0:
        return None
    return [v / norm for v in values]


def cosine(a, b):
    return sum(x * y for x, y in zip(a, b))


class Script:
    """Scripted answers per path, re-read when the file changes."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        self.stamp = None
        self.answers = {}
        self.next_index = {}

    def _reload_if_changed(self):
        if self.path is None:
            return
        try:
            st = os.stat(self.path)
        except FileNotFoundError:
            stamp = None
        else:
            stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
        if stamp == self.stamp:
            return
        self.stamp = stamp
        self.next_index = {}
        if stamp is None:
            self.answers = {}
            return
        try:
            with open(self.path, encoding="utf-8") as f:
                loaded = json.load(f)
            if not isinstance(loaded, dict):
                raise ValueError("the script is not a JSON object")
            self.answers = {path: (queue if isinstance(queue, list) else [queue])
                            for path, queue in loaded.items()}
        except (OSError, ValueError) as e:
            print("backend: script %s not used: %s" % (self.path, e), file=sys.stderr, flush=True)
            self.answers = {}

    def next_answer(self, path):
        with self.lock:
            self._reload_if_changed()
            queue = self.answers.get(path)
            if not queue:
                return None
            index = self.next_index.get(path, 0)
            self.next_index[path] = min(index + 1, len(queue) - 1)
            return dict(queue[index])


class Presence:
    """The presence-mode backend's memory: the enrolled face and the counts."""

    def __init__(self, threshold):
        self.threshold = threshold
        self.lock = threading.Lock()
        self.enrolled = None
        self.counts = {"documents": 0, "documents_locked_session": 0, "faces": 0, "bad_descriptors": 0,
                       "enrolled": False, "locks_answered": 0, "unlocks_answered": 0, "no_match": 0,
                       "best_similarity": None}

    def answer(self, document):
        answer = {"needBiometryData": 1}
        with self.lock:
            self.counts["documents"] += 1
            status = document.get("status")
            blocked = isinstance(status, dict) and status.get("blocked") is True
            if blocked:
                self.counts["documents_locked_session"] += 1
            faces = []
            descriptors = document.get("descriptors")
            for face in descriptors if isinstance(descriptors, list) else []:
                vector = decode_descriptor(face.get("descriptor")) if isinstance(face, dict) else None
                if vector is None:
                    self.counts["bad_descriptors"] += 1
                else:
                    faces.append(vector)
            self.counts["faces"] += len(faces)
            if self.enrolled is None and faces:
                self.enrolled = faces[0]
                self.counts["enrolled"] = True

            errors = document.get("errors")
            errors = set(errors) if isinstance(errors, list) and all(isinstance(e, str) for e in errors) else set()
            tried = document.get("needBiometryData") == 1 and not (errors & CAPTURE_NOT_RUN)
            if not blocked and tried and not faces:
                answer["lockstatus"] = "1"
                self.counts["locks_answered"] += 1
            elif blocked and faces and self.enrolled is not None:
                best = max(cosine(self.enrolled, f) for f in faces)
                previous = self.counts["best_similarity"]
                self.counts["best_similarity"] = best if previous is None else max(previous, best)
                if best >= self.threshold:
                    answer["lockstatus"] = "-1"
                    self.counts["unlocks_answered"] += 1
                else:
                    self.counts["no_match"] += 1
        return answer

    def summary(self):
        with self.lock:
            return dict(self.counts)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "BiometryTestBackend/1"

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass  # every request goes to the record instead

    def _handle(self):
        server = self.server
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        peer_cert = None
        if isinstance(self.connection, ssl.SSLSocket):
            peer_cert = self.connection.getpeercert()
        server.record({
            "kind": "request",
            "time": time.time(),
            "method": self.command,
            "path": self.path,
            "headers": {k: v for k, v in self.headers.items()},
            "body": body.decode("utf-8", errors="replace"),
            "client_cert": bool(peer_cert),
            "client_subject": _subject(peer_cert),
        })

        answer = server.script.next_answer(self.path)
        if answer is None and server.presence is not None and self.path == FEED_PATH:
            try:
                document = json.loads(body.decode("utf-8"))
                if not isinstance(document, dict):
                    raise ValueError("not an object")
            except ValueError:
                answer = {"status": 400, "body": {"error": "the feed document is not a JSON object"}}
            else:
                answer = {"status": 200, "body": server.presence.answer(document)}
        if answer is None:
            answer = DEFAULT_ANSWERS.get(self.path, {"status": 404, "body": {"error": "no such path"}})

        if answer.get("hang"):
            server.stopping.wait()
            self.close_connection = True
            return
        delay = float(answer.get("delay", 0))
        if delay > 0 and server.stopping.wait(delay):
            self.close_connection = True
            return
        payload = answer.get("body", "")
        if not isinstance(payload, str):
            payload = json.dumps(payload, separators=(",", ":"), ensure_ascii=False)
        deep = answer.get("deep")
        if deep:
            levels = int(deep.get("levels", 100000))
            opening, closing = ("[", "]") if deep.get("kind", "array") == "array" else ('{"a":', "}")
            payload = opening * levels + ("" if opening == "[" else "1") + closing * levels
        pad = int(answer.get("pad", 0))
        data = payload.encode("utf-8") + b" " * pad
        # Large bodies are recorded by their size only.
        recorded = payload if len(data) <= 65536 else "<%d bytes>" % len(data)
        server.record({"kind": "answer", "time": time.time(), "method": self.command, "path": self.path,
                       "status": int(answer.get("status", 200)), "body": recorded})
        self.send_response(int(answer.get("status", 200)))
        self.send_header("Content-Type", "application/json")
        if answer.get("unframed"):
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            self.wfile.write(data)
        except OSError:  # broken pipe, reset, TLS alert
            # A client that refuses a large answer hangs up while it is sent.
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = _handle


def _subject(cert):
    if not cert:
        return None
    for rdn in cert.get("subject", ()):
        for key, value in rdn:
            if key == "commonName":
                return value
    return None


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, context, script, presence, record_path):
        self.context = context
        self.script = script
        self.presence = presence
        self.stopping = threading.Event()
        self.record_lock = threading.Lock()
        self.record_file = open(record_path, "a", encoding="utf-8") if record_path else None
        super().__init__(address, Handler)

    def record(self, entry):
        if self.record_file is None:
            return
        line = json.dumps(entry, ensure_ascii=False, sort_keys=True)
        with self.record_lock:
            self.record_file.write(line + "\n")
            self.record_file.flush()

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the connection's own thread, so a client
        # that stalls in it cannot block the accept loop.
        if self.context is not None:
            request.settimeout(30)
            try:
                request = self.context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError) as e:
                self.record({"kind": "tls_error", "time": time.time(), "error": str(e)})
                return
            request.settimeout(None)
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass  # a client that went away is not the backend's failure


def make_context(args):
    if not args.tls:
        return None
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    if args.client_ca:
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(args.client_ca)
    return context


def write_atomically(path, text):
    tmp = "%s.%d.tmp" % (path, os.getpid())
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def parse_args(argv):
    p = argparse.ArgumentParser(description="Test backend of biometryservice (settings and feed services).")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0, help="0 (default) lets the system choose")
    p.add_argument("--port-file", help="write the chosen port here once listening")
    p.add_argument("--tls", action="store_true", help="serve HTTPS")
    p.add_argument("--cert", help="server certificate (PEM), with --tls")
    p.add_argument("--key", help="server key (PEM, unencrypted), with --tls")
    p.add_argument("--client-ca", help="require a client certificate signed by this CA")
    p.add_argument("--script", help="JSON file of scripted answers per path")
    p.add_argument("--record", help="append every request here as a JSON line")
    p.add_argument("--presence", action="store_true", help="answer the feed service in presence mode")
    p.add_argument("--threshold", type=float, default=0.35, help="cosine needed for a face to match")
    p.add_argument("--summary", help="write the presence summary here as JSON on exit")
    args = p.parse_args(argv)
    if args.tls and not (args.cert and args.key):
        p.error("--tls needs --cert and --key")
    if args.client_ca and not args.tls:
        p.error("--client-ca needs --tls")
    return args


def main(argv=None):
    args = parse_args(argv)
    presence = Presence(args.threshold) if args.presence else None
    server = Server((args.host, args.port), make_context(args), Script(args.script), presence, args.record)
    port = server.server_address[1]

    done = threading.Event()

    def stop(signum, frame):
        done.set()

    def write_summary():
        if presence is None:
            return
        summary = json.dumps(presence.summary(), sort_keys=True)
        if args.summary:
            write_atomically(args.summary, summary + "\n")
        print("SUMMARY " + summary, file=sys.stderr, flush=True)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGUSR1, lambda signum, frame: write_summary())

    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
    thread.start()
    if args.port_file:
        write_atomically(args.port_file, "%d\n" % port)
    print("PORT %d" % port, flush=True)

    while not done.wait(1.0):
        pass
    server.stopping.set()
    server.shutdown()
    server.server_close()
    write_summary()
    if server.record_file is not None:
        server.record_file.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
