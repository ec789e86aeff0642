# SPDX-License-Identifier: MIT
"""The daemon as a systemd service on a real system (run inside the VM booted
with systemd as PID 1): the real systemd, systemd-logind, system bus, journal
and V4L2 drivers, a real user with real PAM sessions, and the test backend in
presence mode.

The guest script installs the service (the package when the build made one)
and starts the feeder: a loopback device that loops over VM_FEED_JPEG, which
the tests replace with VM_FACE_JPEG or VM_BLANK_JPEG to show the camera a face
or nobody. Measured figures are printed as "figure: NAME = VALUE UNIT" lines and
collected in $VM_RESULTS/figures.txt."""

import glob
import json
import os
import shutil
import subprocess
import threading
import time
import unittest

import backend_fixture
import harness
from harness import wait_until

USER = "alice"
UID = 2001
UNIT = "biometryservice.service"
CONFIG = "/etc/biometryservice/App.config"
LOG_DIR = "/var/log/biometryservice"
MODELS_DIR = os.environ.get("BIOMETRY_MODELS_DIR", "/usr/local/share/biometryservice/models")
LOGIN1 = "org.freedesktop.login1"
MANAGER_PATH = "/org/freedesktop/login1"
MANAGER = "org.freedesktop.login1.Manager"
SESSION = "org.freedesktop.login1.Session"
HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"


def run(*args, timeout=60, check=True):
    done = subprocess.run(list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=timeout)
    if check and done.returncode != 0:
        raise AssertionError("%s ended with %d: %s" % (" ".join(args), done.returncode, done.stdout))
    return done.stdout


def figure(name, value, unit):
    line = "figure: %s = %.1f %s" % (name, value, unit)
    print(line, flush=True)
    with open(os.path.join(os.environ.get("VM_RESULTS", "/tmp"), "figures.txt"), "a") as f:
        f.write(line + "\n")


def busctl_json(*args):
    return json.loads(run("busctl", "--system", "--json=short", *args))


def login1_property(path, interface, name):
    return busctl_json("get-property", LOGIN1, path, interface, name)["data"]


def show_camera(which):
    """Makes the looping feeder show VM_FACE_JPEG or VM_BLANK_JPEG from its next frame on."""
    source = os.environ["VM_FACE_JPEG" if which == "face" else "VM_BLANK_JPEG"]
    target = os.environ["VM_FEED_JPEG"]
    shutil.copyfile(source, target + ".new")
    os.replace(target + ".new", target)


def ensure_user():
    if subprocess.run(["id", USER], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
        run("useradd", "--create-home", "--uid", str(UID), "--shell", "/bin/bash", USER)


def open_session(unit, vt, session_type, argv, timeout=300):
    """A real logind session of the test user through PAM ("login"), bound to
    virtual terminal vt of seat0, with argv as its process. Returns the
    session's object path."""
    args = ["systemd-run", "--unit", unit, "--collect", "-p", "PAMName=login", "-p", "User=" + USER,
            "-p", "TTYPath=/dev/tty%d" % vt, "-p", "Environment=XDG_SESSION_TYPE=" + session_type]
    run(*(args + ["--"] + argv))

    def session_path():
        pid = run("systemctl", "show", "-p", "MainPID", "--value", unit, check=False).strip()
        if not pid.isdigit() or pid == "0":
            return None
        done = subprocess.run(["busctl", "--system", "--json=short", "call", LOGIN1, MANAGER_PATH, MANAGER,
                               "GetSessionByPID", "u", pid], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              text=True, timeout=30)
        return json.loads(done.stdout)["data"][0] if done.returncode == 0 else None

    path = wait_until(session_path, timeout, 0.5)
    assert path, "no logind session for %s within %d s: %s" % (
        unit, timeout, run("systemctl", "status", "--no-pager", "-l", unit, check=False))
    return path


class SignalMonitor:
    """busctl monitor on the system bus, keeping the login manager's session
    signals with the CLOCK_MONOTONIC time at which each arrived."""

    def __init__(self):
        self.signals = []
        self._lock = threading.Lock()
        self.proc = subprocess.Popen(
            ["stdbuf", "-oL", "busctl", "monitor", "--system", "--json=short",
             "--match", "type='signal',interface='org.freedesktop.login1.Session'"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                message = json.loads(line)
            except ValueError:
                continue
            if message.get("type") == "signal" and message.get("interface") == SESSION:
                with self._lock:
                    self.signals.append((time.monotonic(), message.get("member"), message.get("path")))

    def seen(self, member, path=None):
        with self._lock:
            return [s for s in self.signals if s[1] == member and (path is None or s[2] == path)]

    def wait(self, member, path=None, timeout=180):
        found = wait_until(lambda: self.seen(member, path), timeout)
        return found[0][0] if found else None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        self._thread.join(timeout=10)
        self.proc.stdout.close()


def read_events(path):
    try:
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]
    except (FileNotFoundError, ValueError):
        return []


def keep_logs(test):
    """Copies the daemon's log files and the boot's journal to the results
    share, named after the test, for a look after the VM is gone."""
    results = os.environ.get("VM_RESULTS")
    if not results:
        return
    name = test.id().rsplit(".", 1)[-1]
    with open(os.path.join(results, name + ".daemon.log"), "w") as f:
        f.write(Service.log_text())
    with open(os.path.join(results, name + ".journal.txt"), "w") as f:
        f.write(run("journalctl", "--no-pager", "-b", "-o", "short-monotonic", timeout=120, check=False))


class Service:
    """The installed unit, its settings file and its log files."""

    @staticmethod
    def configure(settings):
        with open(CONFIG, "w") as f:
            f.write(harness.settings_xml(settings))
        os.chmod(CONFIG, 0o600)

    @staticmethod
    def systemctl(*args, timeout=120, check=True):
        return run("systemctl", "--no-pager", *args, timeout=timeout, check=check)

    @staticmethod
    def show(name):
        return run("systemctl", "show", "-p", name, "--value", UNIT).strip()

    @staticmethod
    def log_text():
        text = ""
        for name in sorted(glob.glob(os.path.join(LOG_DIR, "log_*.txt"))):
            with open(name, encoding="utf-8", errors="replace") as f:
                text += f.read()
        return text

    @staticmethod
    def journal(*args):
        return run("journalctl", "--no-pager", "-u", UNIT, *args, timeout=60, check=False)


def base_settings(backend_url, **extra):
    settings = {
        "Backend.Url": backend_url,
        "Debug.VerboseLog": "1",
        "Debug.FrameFiles": "",
        "videoCaptureDevicePath": os.environ.get("VM_CAPTURE_DEVICE", "/dev/video20"),
        "videoOutputDevicePath": "",
        "MetaInfo.FallbackUDID": "vm-workstation",
        "feedInterval": "2",
        "intervalConfigUpdateTimer": "30",
        "intervalConfigUpdateTimerOnErr": "5",
        "maxNumBadFrame": "2",
        "Backend.ConnectTimeout": "5",
        "Backend.RequestTimeout": "30",
    }
    if not os.environ.get("VM_PACKAGE"):
        settings["faceEngine.dataPath"] = MODELS_DIR  # the package's default is its own copy
    settings.update(extra)
    return settings


def unit_timestamp(name):
    """A unit timestamp property in seconds of CLOCK_MONOTONIC (0 when unset)."""
    value = Service.show(name + "Monotonic")
    return int(value) / 1e6 if value.isdigit() else 0.0


def timespan(text):
    """Seconds in a time span as systemctl shows it ("5min", "1min 30s",
    "500ms"); 0 for "0", "infinity" or an empty value (no such limit)."""
    units = {"min": 60.0, "ms": 0.001, "us": 1e-6, "s": 1.0, "h": 3600.0}
    total = 0.0
    for word in text.split():
        number = word.rstrip("abcdefghijklmnopqrstuvwxyz")
        if not number or word == "infinity":
            return 0.0
        total += float(number) * units.get(word[len(number):] or "s", 0.0)
    return total


def main_pid():
    pid = Service.show("MainPID")
    return int(pid) if pid.isdigit() else 0


class ServiceLifecycleTest(unittest.TestCase):
    """The unit's life under systemd: start only once ready, a clean stop, a
    restart after a crash and after a hang (watchdog), the journal's
    priorities, the hardening as it holds on the running daemon, and, for the
    package, an upgrade and a purge."""

    SETTINGS_DELAY = 3.0
    STARTED = "Биометрический клиент запущен"

    def setUp(self):
        self.addCleanup(keep_logs, self)
        self.package = os.environ.get("VM_PACKAGE", "")
        # The first settings answer is slow: a unit that reports ready before
        # its first settings cycle ended shows up as active too early.
        self.backend = backend_fixture.Backend(python=PYTHON, script={
            backend_fixture.SETTINGS_PATH: [{"body": {}, "delay": self.SETTINGS_DELAY}, {"body": {}}]})
        self.addCleanup(self.backend.cleanup)
        # The package's scripts started it with its own settings file.
        Service.systemctl("stop", UNIT, check=False)
        Service.configure(base_settings(self.backend.url, **{"intervalConfigUpdateTimer": "600"}))
        self.notify = Service.show("Type") == "notify"
        # As configured, last setting winning (the unit's WatchdogUSec property
        # reads "infinity" here although the watchdog fires).
        settings = [line.split("=", 1)[1] for line in Service.systemctl("cat", UNIT).splitlines()
                    if line.startswith("WatchdogSec=")]
        self.watchdog = timespan(settings[-1]) if settings else 0.0

    def diagnostics(self):
        return "\n--- status:\n%s\n--- journal:\n%s\n--- log:\n%s" % (
            Service.systemctl("status", "-l", UNIT, check=False), Service.journal("-n", "60"),
            Service.log_text()[-4000:])

    def wait_active(self, old_pid, timeout):
        return wait_until(lambda: Service.show("ActiveState") == "active" and main_pid() not in (0, old_pid), timeout)

    def test_lifecycle(self):
        t0 = time.monotonic()
        Service.systemctl("enable", "--now", UNIT, timeout=300)
        returned = time.monotonic()
        self.assertEqual(Service.show("ActiveState"), "active", self.diagnostics())
        started = unit_timestamp("ExecMainStartTimestamp")
        active = unit_timestamp("ActiveEnterTimestamp")
        figure("systemctl enable --now", returned - t0, "s")
        if self.notify:
            figure("main process start to active (READY)", active - started, "s")
            # Ready only after the first settings cycle, which took the delay.
            self.assertTrue(self.backend.requests(backend_fixture.SETTINGS_PATH), self.diagnostics())
            self.assertGreaterEqual(active - started, self.SETTINGS_DELAY, self.diagnostics())
        else:
            print("lifecycle: the unit is Type=%s: no READY to check" % Service.show("Type"), flush=True)
        self.assertTrue(wait_until(lambda: self.STARTED in Service.log_text(), 120),
                        self.diagnostics())

        # The hardening, as seen from inside the running daemon's namespaces.
        pid = main_pid()
        marker = "/tmp/host-side-marker"
        open(marker, "w").close()
        inside = ["nsenter", "--target", str(pid), "--mount", "--"]
        can_write_usr = subprocess.run(inside + ["touch", "/usr/lib/biometry-probe"], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL).returncode == 0
        sees_host_tmp = subprocess.run(inside + ["test", "-e", marker]).returncode == 0
        log_files = glob.glob(os.path.join(LOG_DIR, "log_*.txt"))
        self.assertTrue(log_files, "no log file in " + LOG_DIR)
        modes = {name: oct(os.stat(name).st_mode & 0o777) for name in log_files}
        print("lifecycle: writes /usr: %s, sees the host's /tmp: %s, log modes: %s" % (
            can_write_usr, sees_host_tmp, modes), flush=True)
        if self.package:
            self.assertFalse(can_write_usr, "the daemon can write to /usr")
            self.assertFalse(sees_host_tmp, "the daemon's /tmp is not private")
            self.assertEqual(set(modes.values()), {"0o600"})
            # DeviceAllow lets the camera through (a loopback is probed, and reported as virtual).
            self.assertRegex(Service.log_text(), "(Physical|Virtual) camera device: ")

        # A stop is clean: inactive, not failed (SIGTERM ends with status 1 by design).
        Service.systemctl("stop", UNIT)
        self.assertEqual(Service.show("ActiveState"), "inactive", self.diagnostics())
        self.assertEqual(Service.show("Result"), "success", self.diagnostics())
        if self.package:
            warnings = Service.journal("-p", "warning", "-o", "json")
            entries = [json.loads(line) for line in warnings.splitlines() if line.startswith("{")]
            priorities = {e.get("PRIORITY") for e in entries if "; 100; Resive signal N: 15" in e.get("MESSAGE", "")}
            self.assertEqual(priorities, {"4"}, self.diagnostics())
            self.assertNotIn("; 0; ", "".join(e.get("MESSAGE", "") for e in entries))

        # A crash: the backtrace file, and systemd starts the daemon again.
        starts = Service.log_text().count(self.STARTED)
        Service.systemctl("start", UNIT, timeout=300)
        # Its handlers are in place once it has started (Type=simple returns before).
        self.assertTrue(wait_until(lambda: Service.log_text().count(self.STARTED) > starts, 120), self.diagnostics())
        workdir = Service.show("WorkingDirectory")
        backtrace = os.path.join(workdir, "log__SIGSEGV.txt")
        pid = main_pid()
        t0 = time.monotonic()
        Service.systemctl("kill", "--kill-who=main", "-s", "SEGV", UNIT)
        self.assertTrue(wait_until(lambda: os.path.exists(backtrace), 60), "no " + backtrace + self.diagnostics())
        restarted = self.wait_active(pid, 180)
        if restarted:
            figure("SIGSEGV to active again", time.monotonic() - t0, "s")
        self.assertTrue(restarted, "not restarted after SIGSEGV" + self.diagnostics())
        if self.package:
            self.assertEqual(oct(os.stat(backtrace).st_mode & 0o777), "0o600")

        # A hang: the watchdog kills the frozen daemon and systemd restarts it.
        if self.watchdog:
            pid = main_pid()
            t0 = time.monotonic()
            Service.systemctl("kill", "--kill-who=main", "-s", "STOP", UNIT)
            restarted = self.wait_active(pid, self.watchdog + 180)
            took = time.monotonic() - t0
            figure("SIGSTOP to active again (WatchdogSec=%g)" % self.watchdog, took, "s")
            self.assertTrue(restarted, "the watchdog did not restart the frozen daemon" + self.diagnostics())
            # Emulation is slow: the margin covers the stop and a start up to READY.
            self.assertLess(took, self.watchdog + 120)
            self.assertIn("watchdog", Service.journal("-n", "200").lower())
        else:
            print("lifecycle: the unit has no watchdog", flush=True)

    def test_upgrade_keeps_settings_and_purge_removes_everything(self):
        if not self.package:
            self.skipTest("no package was built")
        Service.systemctl("start", UNIT, timeout=300)
        with open(CONFIG, "a") as f:
            f.write("<!-- edited by the administrator -->\n")
        with open(CONFIG) as f:
            edited = f.read()
        files = [line for line in run("dpkg", "-L", "biometryservice").splitlines() if line.startswith("/")]
        t0 = time.monotonic()
        run("dpkg", "-i", self.package, timeout=300)
        figure("dpkg -i over the installed package", time.monotonic() - t0, "s")
        with open(CONFIG) as f:
            self.assertEqual(f.read(), edited)
        self.assertEqual(Service.show("ActiveState"), "active", self.diagnostics())

        t0 = time.monotonic()
        run("dpkg", "-P", "biometryservice", timeout=300)
        figure("dpkg -P", time.monotonic() - t0, "s")
        self.assertNotEqual(Service.show("ActiveState"), "active")
        self.assertEqual(subprocess.run(["pgrep", "-x", "biometryservice"], stdout=subprocess.DEVNULL).returncode, 1)
        left = [path for path in files if os.path.lexists(path) and not os.path.isdir(path)]
        left += [path for path in ("/etc/biometryservice", LOG_DIR, "/var/lib/biometryservice")
                 if os.path.lexists(path)]
        # Directories the package shares with the system stay, empty of its files.
        print("purge: left behind: %s" % (left or "nothing"), flush=True)
        self.assertEqual(left, [])


class RealSessionTest(unittest.TestCase):
    """A desktop session (x11 type, seat0, the foreground terminal) with a
    stand-in screen locker, the daemon as a service, the presence backend and
    a camera: the backend's lock reaches logind, the locker sets the hint, the
    watcher sees it and unlocks by face; a backend message reaches the user's
    session bus as a desktop notification."""

    def setUp(self):
        self.addCleanup(keep_logs, self)
        ensure_user()
        self.stack = []
        show_camera("face")
        self.events = "/tmp/locker-events.jsonl"
        if os.path.exists(self.events):
            os.unlink(self.events)
        self.monitor = SignalMonitor()
        self.addCleanup(self.monitor.stop)
        t0 = time.monotonic()
        # A text-console session of the same user first, so that the desktop
        # is not simply the only session the user has.
        self.console_path = None
        if os.environ.get("VM_CONSOLE_SESSION") == "1":
            self.console_path = open_session("console-session", 2, "tty", ["/bin/sleep", "3600"])
            self.addCleanup(run, "systemctl", "stop", "console-session", check=False)
        self.desktop_path = open_session("desktop-session", 1, "x11", [PYTHON, os.path.join(HERE, "locker.py"),
                                                                       self.events])
        self.addCleanup(run, "systemctl", "stop", "desktop-session", check=False)
        # Python and GLib load over 9p: slow under emulation on a busy host.
        self.assertTrue(wait_until(lambda: any(e["event"] == "ready" for e in read_events(self.events)), 300),
                        run("journalctl", "--no-pager", "-u", "desktop-session", check=False))
        figure("PAM session open (to the locker listening)", time.monotonic() - t0, "s")

        self.backend = backend_fixture.Backend(presence=True, python=PYTHON,
                                               script={backend_fixture.SETTINGS_PATH: [{"body": {}}]})
        self.addCleanup(self.backend.cleanup)

    def feed_documents(self):
        return [json.loads(r["body"]) for r in self.backend.requests(backend_fixture.FEED_PATH)]

    def wait_document(self, predicate, timeout, after=0):
        found = wait_until(lambda: [d for d in self.feed_documents()[after:] if predicate(d)], timeout, 0.5)
        return found[0] if found else None

    def start_service(self, **settings):
        Service.configure(base_settings(self.backend.url, **settings))
        Service.systemctl("restart", UNIT)
        self.addCleanup(Service.systemctl, "stop", UNIT, check=False)

    def diagnostics(self):
        return "\n--- log:\n%s\n--- locker:\n%s\n--- backend:\n%s\n--- sessions:\n%s" % (
            Service.log_text()[-6000:], read_events(self.events), self.backend.output()[-2000:],
            run("loginctl", "--no-pager", "list-sessions", check=False))

    def test_lock_and_unlock_by_face_with_a_notification(self):
        notify_log = "/tmp/notifications.log"
        if os.path.exists(notify_log):
            os.unlink(notify_log)
        bus = "/run/user/%d/bus" % UID
        self.assertTrue(wait_until(lambda: os.path.exists(bus), 300), "the user's bus did not appear")
        run("systemd-run", "--unit", "notification-server", "--collect", "-p", "User=" + USER,
            "-p", "Environment=DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus, "--",
            PYTHON, "-m", "dbusmock", "--template", "notification_daemon", "-l", notify_log)
        self.addCleanup(run, "systemctl", "stop", "notification-server", check=False)
        self.assertTrue(wait_until(lambda: os.path.exists(notify_log), 300), "the notification server did not start")

        # First a backend message, with no capture wanted.
        message = "Message from the backend: $(touch /tmp/injected) \"quoted\""
        self.backend.set_script({backend_fixture.SETTINGS_PATH: [{"body": {}}],
                                 backend_fixture.FEED_PATH: [{"body": {"needBiometryData": 0, "message": message}}]})
        t0 = time.monotonic()
        self.start_service(**{"UnlockByFace.isOn": "1", "UnlockByFace.startTimeout": "200",
                              "UnlockByFace.frameTime": "500"})

        # The body is markup to the server: the text arrives escaped.
        sent = "".join({"&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;"}.get(c, c)
                       for c in message)

        def notified():
            with open(notify_log, encoding="utf-8", errors="replace") as f:
                return [line for line in f if "Notify" in line and sent in line]
        self.assertTrue(wait_until(notified, 120), self.diagnostics())
        figure("service start to the backend's message on the user's bus", time.monotonic() - t0, "s")
        self.assertFalse(os.path.exists("/tmp/injected"))

        # Presence from here on: the first face is enrolled.
        self.backend.set_script({backend_fixture.SETTINGS_PATH: [{"body": {}}]})
        count = len(self.feed_documents())
        enrolled = self.wait_document(lambda d: d.get("descriptors"), 240, count)
        self.assertTrue(enrolled, self.diagnostics())

        # Nobody in front of the camera: the backend locks, logind sends Lock
        # to the desktop session and the locker sets the hint.
        show_camera("blank")
        t_blank = time.monotonic()
        t_lock = self.monitor.wait("Lock", timeout=240)
        self.assertIsNotNone(t_lock, self.diagnostics())
        show_camera("face")
        figure("empty camera to the Lock signal", t_lock - t_blank, "s")
        locks = self.monitor.seen("Lock")
        self.assertEqual({path for _, _, path in locks}, {self.desktop_path}, self.diagnostics())
        if self.console_path:
            self.assertEqual(login1_property(self.console_path, SESSION, "LockedHint"), False)
        hinted = wait_until(lambda: [e for e in read_events(self.events) if e["event"] == "hint" and e["locked"]], 30)
        self.assertTrue(hinted, self.diagnostics())
        self.assertEqual(login1_property(self.desktop_path, SESSION, "LockedHint"), True)

        # The watcher sees the lock, captures the face, the backend answers -1.
        t_unlock = self.monitor.wait("Unlock", self.desktop_path, timeout=300)
        self.assertIsNotNone(t_unlock, self.diagnostics())
        figure("LockedHint true to the Unlock signal", t_unlock - hinted[0]["time"], "s")
        self.assertTrue(wait_until(lambda: login1_property(self.desktop_path, SESSION, "LockedHint") is False, 30),
                        self.diagnostics())
        # The watcher's next poll sees the session unlocked.
        self.assertTrue(wait_until(lambda: "Change user status 2 -> 1" in Service.log_text(), 60), self.diagnostics())
        self.assertIn("Change user status 1 -> 2", Service.log_text())

    def test_desktop_beside_a_console_session_and_the_lid(self):
        """The user also has a text console (VM_CONSOLE_SESSION=1): the lock
        reaches the desktop session; a closed lid stops capture until opened."""
        self.assertIsNotNone(self.console_path, "run with VM_CONSOLE_SESSION=1")
        self.start_service()
        self.assertTrue(self.wait_document(lambda d: d.get("descriptors"), 240), self.diagnostics())

        show_camera("blank")
        self.assertIsNotNone(self.monitor.wait("Lock", timeout=240), self.diagnostics())
        show_camera("face")
        self.assertEqual({path for _, _, path in self.monitor.seen("Lock")}, {self.desktop_path}, self.diagnostics())
        self.assertTrue(wait_until(lambda: login1_property(self.desktop_path, SESSION, "LockedHint") is True, 30))
        self.assertEqual(login1_property(self.console_path, SESSION, "LockedHint"), False)
        # The user unlocks by hand (a password at the locker, say).
        run("loginctl", "unlock-session", login1_property(self.desktop_path, SESSION, "Id"))
        self.assertTrue(wait_until(lambda: login1_property(self.desktop_path, SESSION, "LockedHint") is False, 30))

        daemon = glob.glob("/usr/bin/biometryservice") + [harness.DAEMON]
        with open(daemon[0], "rb") as f:
            if b"lidClosed" not in f.read():
                self.skipTest("this daemon has no lid rule")
        with LidSwitch() as lid:
            self.assertTrue(wait_until(lambda: login1_property(MANAGER_PATH, MANAGER, "LidClosed") is False, 30))
            t0 = time.monotonic()
            lid.set(True)
            self.assertTrue(wait_until(lambda: login1_property(MANAGER_PATH, MANAGER, "LidClosed") is True, 30),
                            "logind did not see the lid close")
            count = len(self.feed_documents())
            closed = self.wait_document(lambda d: "lidClosed" in d.get("errors", []), 120, count)
            self.assertTrue(closed, self.diagnostics())
            figure("lid closed to a document with \"lidClosed\"", time.monotonic() - t0, "s")
            self.assertNotIn("descriptors", closed)
            lid.set(False)
            self.assertTrue(wait_until(lambda: login1_property(MANAGER_PATH, MANAGER, "LidClosed") is False, 30))
            count = len(self.feed_documents())
            self.assertTrue(self.wait_document(lambda d: d.get("descriptors"), 240, count), self.diagnostics())


class LidSwitch:
    """A virtual lid switch: a uinput device with EV_SW/SW_LID, which udev tags
    as a power switch and logind watches."""

    UI_SET_EVBIT = 0x40045564
    UI_SET_SWBIT = 0x4004556D
    UI_DEV_CREATE = 0x5501
    UI_DEV_DESTROY = 0x5502
    EV_SYN, EV_SW, SW_LID = 0, 5, 0

    def __enter__(self):
        import fcntl
        import struct
        self.struct = struct
        self.fd = os.open("/dev/uinput", os.O_WRONLY | os.O_NONBLOCK)
        fcntl.ioctl(self.fd, self.UI_SET_EVBIT, self.EV_SW)
        fcntl.ioctl(self.fd, self.UI_SET_SWBIT, self.SW_LID)
        # struct uinput_user_dev: name[80], input_id (4 x u16), ff_effects_max, 4 x 64 absolute axes.
        device = struct.pack("<80sHHHHI", b"Virtual lid switch", 0x06, 0x1, 0x1, 1, 0) + bytes(4 * 64 * 4)
        os.write(self.fd, device)
        fcntl.ioctl(self.fd, self.UI_DEV_CREATE)
        self.fcntl = fcntl
        # logind opens the device once udev has tagged it.
        wait_until(lambda: "Virtual lid switch" in run("journalctl", "--no-pager", "-u", "systemd-logind",
                                                       check=False), 30, 0.5)
        return self

    def set(self, closed):
        event = "<qqHHi"
        os.write(self.fd, self.struct.pack(event, 0, 0, self.EV_SW, self.SW_LID, 1 if closed else 0))
        os.write(self.fd, self.struct.pack(event, 0, 0, self.EV_SYN, 0, 0))

    def __exit__(self, *exc):
        self.fcntl.ioctl(self.fd, self.UI_DEV_DESTROY)
        os.close(self.fd)


if __name__ == "__main__":
    unittest.main()
