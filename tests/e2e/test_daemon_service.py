"""The daemon binary as the service manager runs it: syslog priority prefixes
when standard output is the journal, warnings for settings an administrator
(or the backend) got wrong, and the notifications: READY once the first
settings cycle ran, WATCHDOG only from a feed loop that makes progress."""

import os
import re
import signal
import socket
import time
import unittest

import backend_fixture
import harness
import service_fixture

# Every warning and error line of the bad settings below, by code.
BAD_SETTINGS = {
    "Backend.Url": "",
    "Debug.VerboseLog": "yes",
    "feedIntervall": "5",
    "feedInterval": "0",
    "intervalConfigUpdateTimer": "-5",
    "intervalConfigUpdateTimerOnErr": "0",
    "isSaveConfig": "2",
}
EXPECTED_LINES = [
    ("<4>", 27, "Unknown setting 'feedIntervall': it has no effect."),
    ("<4>", 28, "Setting 'Debug.VerboseLog' is a flag, but its value 'yes' is not 0, 1, true or false: read as on."),
    ("<4>", 28, "Setting 'isSaveConfig' is a flag, but its value '2' is not 0, 1, true or false: read as on."),
    ("<4>", 29, "Setting 'feedInterval' is '0', read as 0: an interval must be at least 1 second. Keeping 60 s."),
    ("<4>", 29, "Setting 'intervalConfigUpdateTimer' is '-5', read as -5: an interval must be at least 1 second. "
                "Keeping 900 s."),
    ("<4>", 29, "Setting 'intervalConfigUpdateTimerOnErr' is '0', read as 0: an interval must be at least 1 second. "
                "Keeping 30 s."),
    # A second of the intervals stays 1000 ms: the test switch refuses what it cannot take.
    ("<4>", 30, "BIOMETRYSERVICE_SECOND_MS '0' is not a whole number from 1 to 1000: ignored."),
    ("<3>", -23, "Can't retrieve backend url. Request is not performed."),
    ("<6>", 0, "Config load xml is finished."),
]
LINE = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d[+-]\d{4}; Config; %d; %s\n"


class JournalAndSettingsWarningsTest(unittest.TestCase):
    def start(self, journal):
        ws = harness.Workspace(BAD_SETTINGS)
        self.addCleanup(ws.cleanup)
        # harness.Daemon writes standard output to this file; it keeps the inode.
        stdout_path = os.path.join(ws.root, "stdout.txt")
        open(stdout_path, "wb").close()
        st = os.stat(stdout_path)
        stream = "%d:%d" % (st.st_dev, st.st_ino if journal else st.st_ino + 1)
        daemon = harness.Daemon(ws, env={"JOURNAL_STREAM": stream, "BIOMETRYSERVICE_SECOND_MS": "0"})
        self.addCleanup(daemon.stop)
        self.assertTrue(daemon.wait_for_log("Can't retrieve backend url"), daemon.stdout())
        daemon.signal(signal.SIGTERM)
        self.assertEqual(daemon.wait(), 1)
        return ws, daemon

    def test_bad_settings_are_warned_about_with_journal_priorities(self):
        ws, daemon = self.start(journal=True)
        out, log = daemon.stdout(), ws.log_text()
        for prefix, code, message in EXPECTED_LINES:
            with self.subTest(code=code, message=message):
                line = LINE % (code, re.escape(message))
                self.assertRegex(out, re.compile("^" + re.escape(prefix) + line, re.M))
                # The daily files stay as they were: no prefix.
                self.assertRegex(log, re.compile("^" + line, re.M))
        self.assertEqual(log.count("Unknown setting 'feedIntervall'"), 1, "an unknown key is reported once")
        for line in out.splitlines():
            if re.match(r"\d{4}-", line):
                self.fail("a log line without its priority: " + line)

    def test_without_the_journal_lines_are_plain(self):
        ws, daemon = self.start(journal=False)
        out = daemon.stdout()
        self.assertIn("; Config; 27; Unknown setting 'feedIntervall'", out)
        self.assertNotRegex(out, re.compile(r"^<\d>", re.M))


class ServiceManagerTest(unittest.TestCase):
    def test_backend_intervals_below_one_second_are_refused(self):
        remote = {"feedInterval": 0, "intervalConfigUpdateTimer": 0, "intervalConfigUpdateTimerOnErr": -1}
        with service_fixture.ServiceRig(feed_script=[{"body": {"needBiometryData": 0}}], remote=remote) as rig:
            daemon = rig.start()
            self.assertTrue(daemon.wait_for_log("Setting 'intervalConfigUpdateTimer' is '0', read as 0: an interval "
                                                "must be at least 1 second. Keeping 2 s."), daemon.stdout())
            time.sleep(3)
            log = rig.ws.log_text()
            self.assertIn("Setting 'feedInterval' is '0', read as 0: an interval must be at least 1 second. "
                          "Keeping 1 s.", log)
            self.assertIn("Setting 'intervalConfigUpdateTimerOnErr' is '-1', read as -1", log)
            # Zero used to mean back to back: about 1,450 settings requests a second.
            self.assertLessEqual(len(rig.backend.requests(backend_fixture.SETTINGS_PATH)), 6)
            self.assertLessEqual(len(rig.backend.requests(backend_fixture.FEED_PATH)), 10)

    def test_ready_after_first_settings_cycle_and_watchdog_only_while_feeding_progresses(self):
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.addCleanup(listener.close)
        # The second feed cycle hangs for 3 s in the backend; the pause between cycles is 1 s.
        script = [{"body": {"needBiometryData": 0}}, {"body": {"needBiometryData": 0}, "delay": 3},
                  {"body": {"needBiometryData": 0}}]
        with service_fixture.ServiceRig(feed_script=script) as rig:
            path = os.path.join(rig.ws.root, "notify")
            listener.bind(path)
            listener.settimeout(0.2)
            rig.daemon = harness.Daemon(rig.ws, env=dict(rig.session.env(), NOTIFY_SOCKET=path,
                                                         WATCHDOG_USEC="600000"))
            messages = []
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and len(rig.backend.requests(backend_fixture.FEED_PATH)) < 3:
                try:
                    messages.append((time.monotonic(), listener.recv(4096).decode()))
                except socket.timeout:
                    pass
            end = time.monotonic() + 1.5
            while time.monotonic() < end:
                try:
                    messages.append((time.monotonic(), listener.recv(4096).decode()))
                except socket.timeout:
                    pass

            texts = [text for _, text in messages]
            self.assertEqual(texts[0], "READY=1", texts[:5])
            self.assertEqual(texts.count("READY=1"), 1)
            self.assertTrue(all(text == "WATCHDOG=1" for text in texts[1:]), set(texts))
            self.assertTrue(rig.backend.requests(backend_fixture.SETTINGS_PATH))
            times = [when for when, text in messages if text == "WATCHDOG=1"]
            gaps = [b - a for a, b in zip(times, times[1:])]
            # Half the 0.6 s period while it pauses (a 1 s pause gives several), none while a cycle hangs.
            self.assertGreaterEqual(sum(1 for gap in gaps if gap < 0.5), 3, gaps)
            self.assertGreater(max(gaps), 2.5, gaps)


if __name__ == "__main__":
    unittest.main()
