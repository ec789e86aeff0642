# SPDX-License-Identifier: MIT
"""A stand-in for a desktop's screen locker, run as the user inside the
session it locks: it answers the login manager's Lock signal with
SetLockedHint(true) and Unlock with SetLockedHint(false), as real lockers do.

    locker.py EVENTS_FILE

Every event goes to EVENTS_FILE as one JSON line with the CLOCK_MONOTONIC time
(shared by every process of the machine): "ready" once it listens, "lock" and
"unlock" as the signals arrive, "hint" once the hint is set."""

import json
import os
import sys
import time

from gi.repository import Gio, GLib

LOGIN1 = "org.freedesktop.login1"
SESSION_INTERFACE = "org.freedesktop.login1.Session"


def main():
    events = open(sys.argv[1], "a", buffering=1)

    def record(kind, **extra):
        extra.update(event=kind, time=time.monotonic())
        events.write(json.dumps(extra) + "\n")

    bus = Gio.bus_get_sync(Gio.BusType.SYSTEM, None)
    session_path = bus.call_sync(
        LOGIN1, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "GetSessionByPID",
        GLib.Variant("(u)", (os.getpid(),)), GLib.VariantType("(o)"), Gio.DBusCallFlags.NONE, 10000,
        None).unpack()[0]

    def set_hint(locked):
        bus.call_sync(LOGIN1, session_path, SESSION_INTERFACE, "SetLockedHint", GLib.Variant("(b)", (locked,)),
                      None, Gio.DBusCallFlags.NONE, 10000, None)
        record("hint", locked=locked)

    def on_signal(_bus, _sender, _path, _interface, member, _parameters):
        record(member.lower())
        set_hint(member == "Lock")

    for member in ("Lock", "Unlock"):
        bus.signal_subscribe(LOGIN1, SESSION_INTERFACE, member, session_path, None, Gio.DBusSignalFlags.NONE,
                             on_signal)
    record("ready", session=session_path, session_id=os.environ.get("XDG_SESSION_ID", ""))
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
