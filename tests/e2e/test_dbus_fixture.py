# SPDX-License-Identifier: MIT
"""The private D-Bus fixtures behave like the peers the daemon meets: the
login manager as strict as the real one, notify-send reaching the test user's
notification server, and nothing left behind."""

import os
import pwd
import subprocess
import unittest

import dbus

from dbus_fixture import (LOGIN1, LOGIN1_PATH, SESSION_IFACE, Notifications, SessionControl,
                          TestUser)


class LoginManagerFixture(unittest.TestCase):
    def setUp(self):
        self.sc = SessionControl()
        self.addCleanup(self.sc.stop)
        self.conn = self.sc.bus.connect()
        self.addCleanup(self.conn.close)
        self.manager = dbus.Interface(self.conn.get_object(LOGIN1, LOGIN1_PATH),
                                      "org.freedesktop.login1.Manager")

    def test_sessions_live_at_escaped_paths_and_unknown_ids_fail(self):
        path = self.sc.logind.add_session("2", 1000, "alice")
        self.assertEqual(path, "/org/freedesktop/login1/session/_32")
        self.assertEqual(str(self.manager.GetSession("2")), path)
        self.assertEqual([(str(s[0]), int(s[1]), str(s[4])) for s in self.manager.ListSessions()],
                         [("2", 1000, path)])
        for unknown in ("", "_32", "3"):
            with self.assertRaises(dbus.DBusException) as raised:
                self.manager.GetSession(unknown)
            self.assertEqual(raised.exception.get_dbus_name(), "org.freedesktop.login1.NoSuchSession")

    def test_properties_flip_and_calls_are_recorded(self):
        self.sc.logind.add_session("c1", 1000, "alice")
        self.sc.logind.set_session("c1", locked_hint=True, active=False)
        props = dbus.Interface(self.conn.get_object(LOGIN1, self.manager.GetSession("c1")),
                               dbus.PROPERTIES_IFACE)
        self.assertEqual((bool(props.Get(SESSION_IFACE, "Active")), bool(props.Get(SESSION_IFACE, "LockedHint"))),
                         (False, True))
        session = dbus.Interface(self.conn.get_object(LOGIN1, self.manager.GetSession("c1")), SESSION_IFACE)
        session.Lock()
        session.Lock()
        session.Unlock()
        self.assertEqual((self.sc.logind.lock_calls("c1"), self.sc.logind.unlock_calls("c1")), (2, 1))

    def test_stop_ends_exactly_what_was_started(self):
        bus_pid, mock_pid = self.sc.bus.pid, self.sc.logind.proc.pid
        scratch = self.sc.bus.scratch
        self.sc.stop()
        for pid in (bus_pid, mock_pid):
            self.assertFalse(os.path.exists(f"/proc/{pid}"), pid)
        self.assertFalse(os.path.exists(scratch))


class NotificationFixture(unittest.TestCase):
    def test_notify_send_reaches_the_users_server_literally(self):
        user = TestUser()
        self.addCleanup(user.remove)
        notes = Notifications(user)
        self.addCleanup(notes.stop)
        text = 'Посмотрите "сюда" $(id) `id`'
        subprocess.run(["sudo", "-u", user.name, "DISPLAY=:0",
                        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + user.bus_socket,
                        "notify-send", "-t", "10000", "Biometry", text],
                       check=True, timeout=60, stdout=subprocess.DEVNULL)
        self.assertEqual(notes.notifications(),
                         [{"app_name": "notify-send", "summary": "Biometry", "body": text, "timeout": 10000}])
        runtime_dir = user.runtime_dir
        notes.stop()
        user.remove()
        self.assertFalse(os.path.exists(runtime_dir))
        with self.assertRaises(KeyError):
            pwd.getpwnam(user.name)


if __name__ == "__main__":
    unittest.main()
