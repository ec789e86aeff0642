# SPDX-License-Identifier: MIT
"""The local demo: the whole system on this machine for about a minute.

A presence-mode test backend, a private system bus with a mock login manager
(one user with an active session), and the daemon taking its frames from
photo files. Frames alternate between a face and an empty scene: a cycle
without a face makes the backend lock the session; the demo then plays the
screen locker (sets the session's lock hint), the unlock-by-face watcher finds
the enrolled face and the backend unlocks it. Prints a summary at the end.
Run with Debian's /usr/bin/python3 (it has dbusmock)."""

import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import service_fixture  # noqa: E402

DURATION = float(os.environ.get("DEMO_SECONDS", "60"))


def main():
    # Two photos of one person, kept in the repository (scripts/demo-faces/LICENSE),
    # so the demo unlocks in any clone.
    faces = os.path.join(HERE, "demo-faces")
    photos = [os.path.join(faces, "obama_1.jpg"), "bars", os.path.join(faces, "obama_2.jpg"), "bars"]
    rig = service_fixture.ServiceRig(
        settings={"maxNumBadFrame": "1", "feedInterval": "4"},
        remote={"UnlockByFace.isOn": "1", "feedInterval": 4, "UnlockByFace.startTimeout": "500",
                "UnlockByFace.frameTime": "1000"},
        photos=photos)
    session = service_fixture.SESSION_ID
    logind = rig.session.logind
    try:
        daemon = rig.start()
        print("demo: daemon PID %d, backend %s, working directory %s" % (daemon.proc.pid, rig.backend.url, rig.ws.work))
        deadline = time.monotonic() + DURATION
        locks_seen = unlocks_seen = 0
        while time.monotonic() < deadline and daemon.proc.poll() is None:
            locks = logind.lock_calls(session)
            unlocks = logind.unlock_calls(session)
            # The screen locker's part: it sets and clears the lock hint.
            if locks > locks_seen:
                locks_seen = locks
                logind.set_session(session, locked_hint=True)
                print("demo: %5.1f s  the backend locked the session" % (DURATION - (deadline - time.monotonic())))
            if unlocks > unlocks_seen:
                unlocks_seen = unlocks
                logind.set_session(session, locked_hint=False)
                print("demo: %5.1f s  the face unlocked the session" % (DURATION - (deadline - time.monotonic())))
            time.sleep(0.2)
        summary = rig.backend.request_summary() or {}
        log = rig.ws.log_text()
        keep = os.path.join("/tmp", "biometry-demo-last.log")
        with open(keep, "w", encoding="utf-8") as f:
            f.write(log)
        print()
        print("demo summary")
        print("  feed cycles:          %d" % log.count("Start event send biometry."))
        print("  documents sent:       %d" % len(rig.feed_documents()))
        print("  faces found:          %d" % sum(len(d.get("descriptors") or []) for d in rig.feed_documents()))
        print("  locks carried out:    %d" % logind.lock_calls(session))
        print("  unlocks carried out:  %d" % logind.unlock_calls(session))
        if summary:
            print("  backend counts:       %s" % ", ".join("%s %s" % kv for kv in sorted(summary.items())))
        print("  daemon log:           %s" % keep)
        alive = daemon.proc.poll() is None
        print("  daemon still running: %s" % ("yes" if alive else "no (exit %s)" % daemon.proc.returncode))
        return 0 if alive else 1
    finally:
        rig.stop()


if __name__ == "__main__":
    sys.exit(main())
