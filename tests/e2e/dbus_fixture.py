# SPDX-License-Identifier: MIT
"""Private D-Bus peers for the end-to-end tests and the demo: a system bus of
our own with a login manager mock on it, and optionally a session bus with a
notification server mock. Nothing touches the machine's own buses.

Run it under Debian's interpreter (/usr/bin/python3), which has dbusmock.

    with SessionControl() as sc:
        sc.logind.add_session("2", 1000, "alice", active=True)
        env = sc.env()                  # DBUS_SYSTEM_BUS_ADDRESS for the daemon
        sc.logind.set_session("2", locked_hint=True)
        sc.logind.lock_calls("2")       # Lock calls recorded on that session

Every fixture stops exactly what it started; every wait is bounded.
"""

import ctypes
import os
import pwd
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import dbus

HERE = os.path.dirname(os.path.abspath(__file__))
LOGIND_TEMPLATE = os.path.join(HERE, "logind_template.py")
DEBIAN_PYTHON = "/usr/bin/python3"
DBUS_DAEMON = "/usr/bin/dbus-daemon"

LOGIN1 = "org.freedesktop.login1"
LOGIN1_PATH = "/org/freedesktop/login1"
SESSION_IFACE = "org.freedesktop.login1.Session"
MOCK_IFACE = "org.freedesktop.DBus.Mock"
NOTIFICATIONS = "org.freedesktop.Notifications"
NOTIFICATIONS_PATH = "/org/freedesktop/Notifications"

READY_TIMEOUT = 30.0
STOP_TIMEOUT = 10.0

_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _end_with_parent():
    # A peer must not outlive a test process that was killed before its
    # clean-up ran. (Linux ties this to the thread that starts the peer.)
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGTERM)


sys.path.insert(0, HERE)
from logind_template import session_path  # noqa: E402


def _stop_process(proc, timeout=STOP_TIMEOUT):
    """Ends one process this module started: TERM, then KILL if it lingers."""
    if proc is None:
        return
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=timeout)
    for stream in (proc.stdout, proc.stderr):
        if stream is not None:
            stream.close()


def _bus_config(kind, socket_path):
    # Everyone may connect, own names and talk to everyone: the daemon under
    # test runs as root, notify-send as the test user.
    return f"""<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>{kind}</type>
  <listen>unix:path={socket_path}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
"""


class PrivateBus:
    """A dbus-daemon of the given kind ("system" or "session") listening on
    socket_path, or on a socket in a fresh scratch directory."""

    def __init__(self, kind="system", socket_path=None):
        self.kind = kind
        self.scratch = tempfile.mkdtemp(prefix=f"biometry-{kind}-bus-")
        os.chmod(self.scratch, 0o755)  # other users (notify-send) traverse it
        self.socket_path = socket_path or os.path.join(self.scratch, "bus")
        self.config_path = os.path.join(self.scratch, "bus.conf")
        with open(self.config_path, "w") as f:
            f.write(_bus_config(kind, self.socket_path))
        self.proc = subprocess.Popen(
            [DBUS_DAEMON, "--nofork", "--nosyslog", "--config-file=" + self.config_path,
             "--print-address=1"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
            preexec_fn=_end_with_parent)
        try:
            self.address = self._read_address()
        except Exception:
            self.stop()
            raise

    def _read_address(self):
        ready, _, _ = select.select([self.proc.stdout], [], [], READY_TIMEOUT)
        if not ready:
            raise RuntimeError(f"{self.kind} bus did not start within {READY_TIMEOUT} s")
        line = self.proc.stdout.readline().decode().strip()
        if not line:
            raise RuntimeError(f"{self.kind} bus ended before printing its address")
        return line

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def connect(self):
        return dbus.bus.BusConnection(self.address)

    def stop(self):
        _stop_process(self.proc)
        self.proc = None
        if not self.socket_path.startswith(self.scratch + "/") and os.path.lexists(self.socket_path):
            # The bus listened outside our scratch directory and left its socket.
            os.unlink(self.socket_path)
        shutil.rmtree(self.scratch, ignore_errors=True)


class _Mock:
    """One `python3 -m dbusmock` process on a private bus."""

    def __init__(self, bus, name, args):
        self.bus = bus
        self.name = name
        env = dict(os.environ)
        env["DBUS_SYSTEM_BUS_ADDRESS" if bus.kind == "system" else "DBUS_SESSION_BUS_ADDRESS"] = bus.address
        self.proc = subprocess.Popen([DEBIAN_PYTHON, "-m", "dbusmock"] + args, env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL, preexec_fn=_end_with_parent)
        self.conn = bus.connect()
        try:
            self._wait_for_name()
        except Exception:
            self.stop()
            raise

    def _wait_for_name(self):
        # The mock sets up its objects before it serves the first call, so an
        # owned name means a ready mock.
        deadline = time.monotonic() + READY_TIMEOUT
        while time.monotonic() < deadline:
            if self.conn.name_has_owner(self.name):
                return
            if self.proc.poll() is not None:
                raise RuntimeError("dbusmock ended: " + self.proc.stderr.read().decode(errors="replace"))
            time.sleep(0.05)
        raise RuntimeError(f"{self.name} did not appear within {READY_TIMEOUT} s")

    def object(self, path, interface=MOCK_IFACE):
        return dbus.Interface(self.conn.get_object(self.name, path), interface)

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        _stop_process(self.proc)
        self.proc = None
        if self.conn is not None:
            self.conn.close()
            self.conn = None


class LogindMock(_Mock):
    """The login manager mock (strict template) on a private system bus."""

    def __init__(self, bus):
        super().__init__(bus, LOGIN1, ["--system", "--template", LOGIND_TEMPLATE])

    def add_user(self, uid, user, active=True):
        """A user without any session."""
        return str(self.object(LOGIN1_PATH).AddUser(dbus.UInt32(uid), user, active))

    def add_session(self, session_id, uid, user, active=True, seat="seat0"):
        """Creates the user too when needed; returns the session's object path."""
        return str(self.object(LOGIN1_PATH).AddSession(session_id, seat, dbus.UInt32(uid), user, active))

    def set_session(self, session_id, active=None, locked_hint=None):
        changes = {}
        if active is not None:
            changes["Active"] = dbus.Boolean(active)
        if locked_hint is not None:
            changes["LockedHint"] = dbus.Boolean(locked_hint)
        if changes:
            self.object(session_path(session_id)).UpdateProperties(SESSION_IFACE, changes)

    def set_session_kind(self, session_id, session_type, session_class="user", remote=False):
        """Type ("x11", "wayland", "tty" ...), Class and Remote; a remote
        session leaves its seat and counts as active, as with the real login manager."""
        self.object(LOGIN1_PATH).SetSessionKind(session_id, session_type, session_class, dbus.Boolean(remote))

    def set_active_session(self, session_id, seat="seat0"):
        """The seat's foreground session ("" for none); exactly that one of the seat is Active."""
        self.object(LOGIN1_PATH).SetActiveSession(seat, session_id)

    def set_user_display(self, uid, session_id):
        self.object(LOGIN1_PATH).SetUserDisplay(dbus.UInt32(uid), session_id)

    def set_lid_closed(self, closed):
        self.object(LOGIN1_PATH).UpdateProperties("org.freedesktop.login1.Manager",
                                                  {"LidClosed": dbus.Boolean(closed)})

    def session_property(self, session_id, name):
        return self.object(session_path(session_id), dbus.PROPERTIES_IFACE).Get(SESSION_IFACE, name)

    def calls(self, session_id, method):
        """How often `method` ("Lock", "Unlock") was called on the session."""
        return len(self.object(session_path(session_id)).GetMethodCalls(method))

    def lock_calls(self, session_id):
        return self.calls(session_id, "Lock")

    def unlock_calls(self, session_id):
        return self.calls(session_id, "Unlock")

    def clear_calls(self, session_id):
        self.object(session_path(session_id)).ClearCalls()


class NotificationMock(_Mock):
    """The desktop notification server mock on a private session bus."""

    def __init__(self, bus):
        super().__init__(bus, NOTIFICATIONS, ["--session", "--template", "notification_daemon"])

    def notifications(self):
        """Every Notify call so far, oldest first."""
        result = []
        for _, args in self.object(NOTIFICATIONS_PATH).GetMethodCalls("Notify"):
            result.append({"app_name": str(args[0]), "summary": str(args[3]),
                           "body": str(args[4]), "timeout": int(args[7])})
        return result


class SessionControl:
    """A private system bus with the login manager mock on it."""

    def __init__(self):
        self.bus = PrivateBus("system")
        try:
            self.logind = LogindMock(self.bus)
        except Exception:
            self.bus.stop()
            raise

    def env(self):
        """What the process under test needs to find this bus."""
        return {"DBUS_SYSTEM_BUS_ADDRESS": self.bus.address}

    def stop_logind(self):
        """The login manager goes away; the bus stays."""
        self.logind.stop()

    def stop(self):
        self.logind.stop()
        self.bus.stop()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class TestUser:
    """An ordinary account made for one test, with its runtime directory
    /run/user/<uid>; both are removed again (only if this object made them)."""

    def __init__(self, name=None):
        # Unique per process: tests of two suites may run at the same time.
        self.name = name or f"biometry{os.getpid()}"
        self.removed = True  # nothing of ours to remove until useradd succeeded
        # Another test may hold the account database lock for a moment.
        for attempt in range(5):
            done = subprocess.run(["useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", self.name],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
            if done.returncode == 0:
                break
            if attempt == 4:
                raise RuntimeError("useradd failed: " + done.stderr.decode(errors="replace"))
            time.sleep(1)
        self.removed = False
        self.uid = pwd.getpwnam(self.name).pw_uid
        self.gid = pwd.getpwnam(self.name).pw_gid
        self.runtime_dir = f"/run/user/{self.uid}"
        self.made_runtime_dir = False
        try:
            os.makedirs("/run/user", exist_ok=True)
            os.mkdir(self.runtime_dir, 0o700)
            self.made_runtime_dir = True
            os.chown(self.runtime_dir, self.uid, self.gid)
        except Exception:
            self.remove()
            raise

    @property
    def bus_socket(self):
        return os.path.join(self.runtime_dir, "bus")

    def remove(self):
        if self.removed:
            return
        self.removed = True
        if self.made_runtime_dir:
            shutil.rmtree(self.runtime_dir, ignore_errors=True)
            self.made_runtime_dir = False
        for _ in range(5):
            if subprocess.run(["userdel", self.name], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=60).returncode in (0, 6):  # 6: no such user
                break
            time.sleep(1)


class Notifications:
    """A session bus listening at a user's /run/user/<uid>/bus, where the
    daemon's notification command finds it, with the notification mock."""

    def __init__(self, user):
        self.bus = PrivateBus("session", socket_path=user.bus_socket)
        try:
            self.mock = NotificationMock(self.bus)
        except Exception:
            self.bus.stop()
            raise

    def notifications(self):
        return self.mock.notifications()

    def stop(self):
        self.mock.stop()
        self.bus.stop()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
