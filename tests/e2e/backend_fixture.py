"""The test backend (tests/backend/backend.py) as a fixture of the end-to-end
tests and the demo: certificates made with openssl, the backend started as a
subprocess in a chosen mode, a bounded wait until it listens, its recorded
requests, and a stop of exactly the process it started.

    certs = Certificates()
    with Backend(tls=True, certs=certs, client_ca=True,
                 script={SETTINGS_PATH: [{"body": {"numLogsDay": 3}}]}) as backend:
        ... backend.url ... backend.requests(SETTINGS_PATH) ...
    certs.cleanup()
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

_HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("BIOMETRY_SOURCE_DIR", os.path.abspath(os.path.join(_HERE, "..", "..")))
BACKEND_DIR = os.path.join(SOURCE_DIR, "tests", "backend")
BACKEND_SCRIPT = os.path.join(BACKEND_DIR, "backend.py")
MAKE_CERTS = os.path.join(BACKEND_DIR, "make_certs.sh")

SETTINGS_PATH = "/biometric-auth/settings"
FEED_PATH = "/biometric-auth/feed_data"


class Certificates:
    """A CA, server certificates (signed and self-signed), a client certificate
    with an encrypted key, and a client certificate of an untrusted CA, made in
    a fresh directory (or in `directory`)."""

    def __init__(self, pass_phrase="test-pass-phrase", directory=None, timeout=60):
        self._owned = directory is None
        self.dir = directory or tempfile.mkdtemp(prefix="biometry-certs-")
        self.pass_phrase = pass_phrase
        subprocess.run(["bash", MAKE_CERTS, self.dir, pass_phrase], check=True, timeout=timeout,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def path(self, name):
        return os.path.join(self.dir, name)

    def cleanup(self):
        if self._owned:
            shutil.rmtree(self.dir, ignore_errors=True)


class Backend:
    """One running test backend.

    tls: serve HTTPS with certs' `server_cert` pair ("server" is signed by the
    test CA, "selfsigned" is not); client_ca: require a client certificate
    signed by the test CA; script: the scripted answers (dict, see backend.py);
    presence: answer the feed service in presence mode; python: interpreter
    (default: the one running this code)."""

    def __init__(self, tls=False, certs=None, server_cert="server", client_ca=False, script=None,
                 presence=False, threshold=None, python=None, directory=None, ready_timeout=30.0):
        if (tls or client_ca) and certs is None:
            raise ValueError("tls needs certs")
        self._owned_dir = directory is None
        self.dir = directory or tempfile.mkdtemp(prefix="biometry-backend-")
        self.tls = tls
        self.port_file = os.path.join(self.dir, "port")
        self.record_path = os.path.join(self.dir, "requests.jsonl")
        self.script_path = os.path.join(self.dir, "script.json")
        self.summary_path = os.path.join(self.dir, "summary.json")
        self.output_path = os.path.join(self.dir, "backend.out")
        for stale in (self.port_file, self.summary_path):
            if os.path.exists(stale):
                os.unlink(stale)
        if script is not None:
            self.set_script(script)

        args = [python or sys.executable, BACKEND_SCRIPT, "--port-file", self.port_file,
                "--record", self.record_path, "--script", self.script_path]
        if tls:
            args += ["--tls", "--cert", certs.path(server_cert + ".crt"), "--key", certs.path(server_cert + ".key")]
            if client_ca:
                args += ["--client-ca", certs.path("ca.crt")]
        if presence:
            args += ["--presence", "--summary", self.summary_path]
            if threshold is not None:
                args += ["--threshold", str(threshold)]
        self._output = open(self.output_path, "wb")
        self.proc = subprocess.Popen(args, stdout=self._output, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        self.port = self._wait_ready(ready_timeout)

    def _wait_ready(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with open(self.port_file) as f:
                    text = f.read().strip()
                if text:
                    return int(text)
            except FileNotFoundError:
                pass
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        output = self.output()
        self.cleanup()
        raise RuntimeError("the test backend did not start within %.0f s: %s" % (timeout, output))

    @property
    def url(self):
        return "%s://127.0.0.1:%d" % ("https" if self.tls else "http", self.port)

    def set_script(self, script):
        """Replaces the scripted answers; the backend reads them at its next request."""
        tmp = self.script_path + ".new"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(script, f)
        os.replace(tmp, self.script_path)

    def _records(self):
        try:
            with open(self.record_path, encoding="utf-8") as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        records = []
        for line in lines:
            try:
                records.append(json.loads(line))
            except ValueError:
                pass  # a line being written right now
        return records

    def requests(self, path=None):
        """The recorded requests, oldest first, optionally only those to path."""
        return [r for r in self._records()
                if r.get("kind") == "request" and (path is None or r.get("path") == path)]

    def answers(self, path=None):
        """The answers sent, oldest first (status and body text), optionally only on path."""
        return [r for r in self._records()
                if r.get("kind") == "answer" and (path is None or r.get("path") == path)]

    def request_summary(self, timeout=10.0):
        """Asks a running presence-mode backend for its summary (SIGUSR1) and
        returns it, waiting a bounded time for the file to change."""
        before = os.path.getmtime(self.summary_path) if os.path.exists(self.summary_path) else None
        self.proc.send_signal(signal.SIGUSR1)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if os.path.exists(self.summary_path) and os.path.getmtime(self.summary_path) != before:
                return self.summary()
            time.sleep(0.05)
        return self.summary()

    def tls_errors(self):
        return [r for r in self._records() if r.get("kind") == "tls_error"]

    def wait_for_requests(self, path, count=1, timeout=30.0):
        """Waits (bounded) until at least count requests to path were recorded."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.requests(path)
            if len(found) >= count:
                return found
            time.sleep(0.1)
        return self.requests(path)

    def output(self):
        try:
            with open(self.output_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stop(self, timeout=10.0):
        """Stops the backend process (by its PID): SIGTERM, then SIGKILL after
        a bounded wait. Returns the presence summary when there is one."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=timeout)
        if not self._output.closed:
            self._output.close()
        return self.summary()

    def summary(self):
        try:
            with open(self.summary_path, encoding="utf-8") as f:
                return json.load(f)
        except (FileNotFoundError, ValueError):
            return None

    def cleanup(self):
        self.stop()
        if self._owned_dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.cleanup()
        return False
