"""Shared helpers of the end-to-end tests: scratch working directories laid out
as the daemon expects them, starting the real binary, and reading its logs.

Every fixture stops exactly what it started."""

import datetime
import os
import shutil
import signal
import subprocess
import tempfile
import time
import xml.sax.saxutils

SOURCE_DIR = os.environ.get("BIOMETRY_SOURCE_DIR",
                            os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BUILD_DIR = os.environ.get("BIOMETRY_BUILD_DIR", os.path.join(SOURCE_DIR, "build"))
DAEMON = os.path.join(BUILD_DIR, "biometryservice")
FACES_DIR = os.path.abspath(os.path.join(SOURCE_DIR, "..", "shared", "faces"))


def settings_xml(settings):
    lines = ["<appSettings>"]
    for key, value in settings.items():
        lines.append('   <add key=%s value=%s />' % (xml.sax.saxutils.quoteattr(key),
                                                     xml.sax.saxutils.quoteattr(str(value))))
    lines.append("</appSettings>")
    return "\n".join(lines)


class Workspace:
    """A scratch directory with work/ (the daemon's working directory),
    config/App.config beside it and logs/ for the log files."""

    def __init__(self, settings=None):
        self.root = tempfile.mkdtemp(prefix="biometry-e2e-")
        os.chmod(self.root, 0o755)
        self.work = os.path.join(self.root, "work")
        self.logs = os.path.join(self.root, "logs")
        os.makedirs(self.work)
        os.makedirs(self.logs)
        os.makedirs(os.path.join(self.root, "config"))
        if settings is not None:
            self.write_settings(settings)

    @property
    def settings_path(self):
        return os.path.join(self.root, "config", "App.config")

    def write_settings(self, settings):
        with open(self.settings_path, "w") as f:
            f.write(settings_xml(settings))

    def log_text(self):
        """All log files written so far, in name order."""
        text = ""
        for directory in (self.logs, self.work):
            for name in sorted(os.listdir(directory)):
                if name.startswith("log_") and name.endswith(".txt"):
                    with open(os.path.join(directory, name), encoding="utf-8", errors="replace") as f:
                        text += f.read()
        return text

    def cleanup(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Daemon:
    """The real biometryservice binary running in a workspace."""

    def __init__(self, workspace, env=None):
        self.workspace = workspace
        full_env = dict(os.environ)
        full_env["BIOMETRYSERVICE_LOG_DIR"] = workspace.logs
        if env:
            full_env.update(env)
        self.stdout_path = os.path.join(workspace.root, "stdout.txt")
        self._stdout = open(self.stdout_path, "wb")
        self.proc = subprocess.Popen([DAEMON], cwd=workspace.work, env=full_env,
                                     stdout=self._stdout, stderr=subprocess.STDOUT,
                                     start_new_session=True)

    def stdout(self):
        with open(self.stdout_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_for_log(self, text, timeout=30.0):
        """Waits (bounded) until the log files or standard output hold text."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.workspace.log_text() or text in self.stdout():
                return True
            if self.proc.poll() is not None:
                return text in self.workspace.log_text() or text in self.stdout()
            time.sleep(0.1)
        return False

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait(self, timeout=30.0):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(timeout=10)
        self._stdout.close()


def today():
    return datetime.date.today().isoformat()


def wait_until(predicate, timeout=60.0, step=0.25):
    """Polls predicate until it returns a true value or timeout seconds pass; returns its last value."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()
