"""A compromised or broken backend, one hostile answer after another, against
the real daemon: it must live through each, apply nothing bad, write no pass
phrase anywhere, keep its threads, and go on working once the backend behaves
again."""

import json
import os
import re
import socket
import time
import unittest
import xml.etree.ElementTree as ET

import harness
from backend_fixture import FEED_PATH, SETTINGS_PATH
from service_fixture import ServiceRig

PASS_PHRASE = "Hostile-Pa55-phrase"
GOOD_SETTINGS = {"feedInterval": 1}
GOOD_FEED = {"needBiometryData": 0}
MAX_ANSWER = 1024 * 1024  # the default of "Backend.MaxAnswerSize"


def task_count(pid):
    return len(os.listdir("/proc/%d/task" % pid))


class HostileBackendTest(unittest.TestCase):
    def setUp(self):
        # Nothing may ever connect here: the address the hostile answers point at.
        self.trap = socket.socket()
        self.trap.bind(("127.0.0.1", 0))
        self.trap.listen(4)
        self.trap.setblocking(False)
        self.addCleanup(self.trap.close)
        trap_port = self.trap.getsockname()[1]

        self.rig = ServiceRig(
            feed_script=[{"body": GOOD_FEED}], remote=GOOD_SETTINGS,
            settings={"isSaveConfig": "1", "Backend.ClientPrivateKeyPassword": PASS_PHRASE,
                      "intervalConfigUpdateTimer": "1", "intervalConfigUpdateTimerOnErr": "1"})
        self.addCleanup(self.rig.stop)
        self.url = self.rig.backend.url

        def both(settings, feed):
            return {SETTINGS_PATH: [settings], FEED_PATH: [feed]}

        too_deep = "the JSON document is nested deeper than 64 levels"
        too_large = "the answer is larger than Backend.MaxAnswerSize (%d bytes)" % MAX_ANSWER
        # name, script, lines the log must show
        self.cases = [
            ("arrays 100,000 deep",
             both({"deep": {"levels": 100000, "kind": "array"}}, {"deep": {"levels": 100000, "kind": "array"}}),
             ["; Config; -22; Error occurred while loading config. Error: " + too_deep,
              "; Biometry; -56; Error Send Biometry Request. Unique Index: '"]),
            ("objects 100,000 deep",
             both({"deep": {"levels": 100000, "kind": "object"}}, {"deep": {"levels": 100000, "kind": "object"}}),
             ["Error mesage: '" + too_deep + "'"]),
            ("one byte over the answer size limit",
             both({"body": {"numLogsDay": 2}, "pad": MAX_ANSWER},
                  {"body": GOOD_FEED, "pad": MAX_ANSWER, "unframed": True}),
             ["; UrlRequest; -13; Error occurred while requesting (post) url. Error: " + too_large,
              "; UrlRequest; -13; Error occurred while requesting (put) url. Error: " + too_large]),
            ("file, gopher and dict backend addresses",
             {SETTINGS_PATH: [{"body": {"Backend.Url": "file:///etc/shadow"}},
                              {"body": {"Backend.Url": "gopher://127.0.0.1:%d/_SET%%20x" % trap_port}},
                              {"body": {"Backend.Url": "dict://127.0.0.1:%d/stats" % trap_port}},
                              {"body": GOOD_SETTINGS}],
              FEED_PATH: [{"body": GOOD_FEED}]},
             ["; Config; -31; Backend.Url refused: only http and https URLs are allowed. Value: 'file:///etc/shadow'",
              "Value: 'gopher://127.0.0.1:%d/_SET%%20x'" % trap_port,
              "Value: 'dict://127.0.0.1:%d/stats'" % trap_port]),
            ("pass phrase in error texts and messages",
             {SETTINGS_PATH: [{"body": '{"numLogsDay": ' + PASS_PHRASE + "}"},
                              {"body": {"message": {"Backend.ClientPrivateKeyPassword": PASS_PHRASE + "-new"}}},
                              {"body": {"x": [{"Backend.ClientPrivateKeyPassword": PASS_PHRASE + "-new"}]}},
                              {"body": {"message": "the key is " + PASS_PHRASE}}],
              FEED_PATH: [{"body": '{"needBiometryData": ' + PASS_PHRASE},
                          {"body": {"message": "the key is " + PASS_PHRASE, "needBiometryData": 0}}]},
             ["; Config; -22; ", "; Config; -30; ", "; Config; -28; ", "; Biometry; -56; ", "; Biometry; -57; "]),
            ("NUL and other keys App.config cannot hold",
             both({"body": '{"bad\\u0000key": "1", "bell\\u0007": "x", "numLogsDay": 6}'}, {"body": GOOD_FEED}),
             ["; Config; 23; Setting refused: its key or value holds a character that App.config cannot store. "
              'Key: "bad\\u0000key"']),
            ("option-like notification texts",
             both({"body": GOOD_SETTINGS},
                  {"body": {"message": "--help", "needBiometryData": 0}}),
             ["Error mesage: '--help'", "Send notifiy"]),
        ]

        # Rows with a check of what must not happen: name, script, lines the
        # log must show, and the check.
        forged = "hello\n<0>forged emergency\r\n2026-01-01 00:00:00+0000; Config; 100; forged record\x1b[2J"
        markup = '<b>bold</b> & <a href="https://evil.example/">click</a>'
        self.cases += [
            ("newlines and a journal priority in a message, a URL and a key",
             {SETTINGS_PATH: [{"body": {"message": forged}},
                              {"body": {"Backend.Url": "ftp://x/\n<0>forged url"}},
                              {"body": {"forged\nkey": "1", "feedInterval": 1}}],
              FEED_PATH: [{"body": {"message": forged, "needBiometryData": 0}}]},
             ["; Config; -31; Backend.Url refused: only http and https URLs are allowed. "
              "Value: 'ftp://x/\\n<0>forged url'",
              "Error mesage: 'hello\\n<0>forged emergency\\r\\n2026-01-01 00:00:00+0000; Config; 100; "
              "forged record\\x1b[2J'"],
             self.no_forged_record),
            ("verbose logging switched on while feed documents carry descriptors",
             both({"body": {"Debug.VerboseLog": "1"}}, {"body": {"needBiometryData": 1}}),
             ["; UrlRequest; 0; With body: {"],
             self.no_biometrics_on_stdout),
            ("markup in a notification text",
             both({"body": GOOD_SETTINGS}, {"body": {"message": markup, "needBiometryData": 0}}),
             ['notify-send -t 10000 "Biometry" "&lt;b&gt;bold&lt;/b&gt; &amp; &lt;a href=&quot;'
              'https://evil.example/&quot;&gt;click&lt;/a&gt;"', "Send notifiy"],
             lambda: self.assertNotIn('notify-send -t 10000 "Biometry" "<b>', self.all_output())),
        ]

    def no_forged_record(self):
        """Every line that quotes the forged text is one whole record of its own."""
        record = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d[+-]\d{4}; ")
        for where, text in (("log files", self.rig.ws.log_text()), ("stdout", self.rig.daemon.stdout())):
            for line in text.split("\n"):
                if "forged" in line or line.startswith("<"):
                    self.assertTrue(record.match(line), "%s: a forged record: %r" % (where, line[:200]))
                self.assertNotIn("\r", line)
                self.assertNotIn("\x1b", line)

    def no_biometrics_on_stdout(self):
        """The feed bodies reach the 0600 files only; standard output is the journal."""
        self.assertTrue(harness.wait_until(lambda: '"descriptors":[{' in self.rig.ws.log_text(), 60.0, 0.2),
                        "no feed document with descriptors")
        stdout = self.rig.daemon.stdout()
        self.assertNotIn("With body:", stdout)
        self.assertNotIn('"descriptors"', stdout)

    def wait_served(self, since, script, timeout=60.0):
        """Waits until each service has given every scripted answer (and at
        least three) after `since`."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if all(len([a for a in self.rig.backend.answers(path) if a["time"] > since]) >= max(3, len(answers))
                   for path, answers in script.items()):
                return True
            self.assertIsNone(self.rig.daemon.proc.poll(), "the daemon ended")
            time.sleep(0.2)
        return False

    def all_output(self):
        return self.rig.ws.log_text() + self.rig.daemon.stdout()

    def test_daemon_lives_applies_nothing_bad_leaks_nothing_and_recovers(self):
        daemon = self.rig.start()
        self.assertTrue(daemon.wait_for_log("; Biometry; 0; Ok send Biometry Request.", timeout=90),
                        self.all_output()[-3000:])
        pid = daemon.proc.pid
        threads_before = task_count(pid)

        for name, script, lines, *checks in self.cases:
            with self.subTest(name):
                since = time.time()
                self.rig.backend.set_script(script)
                self.assertTrue(self.wait_served(since, script), name)
                self.assertIsNone(daemon.proc.poll(), "the daemon ended on: " + name)
                output = self.all_output()
                # Membership only: the output itself can be megabytes.
                for line in lines:
                    self.assertTrue(line in output, "not logged: " + line)
                self.assertFalse(PASS_PHRASE in output, "the pass phrase was written")
                for check in checks:
                    check()

        # Nothing bad was applied or saved, and nothing reached the trap.
        with self.assertRaises(BlockingIOError):
            self.trap.accept()
        saved = {e.get("key"): e.get("value") for e in ET.parse(self.rig.ws.settings_path).getroot()}
        self.assertEqual(saved["Backend.Url"], self.url)
        self.assertEqual(saved["numLogsDay"], "6")
        self.assertFalse([key for key in saved if "\0" in key or "\a" in key])
        self.assertNotIn(PASS_PHRASE + "-new", saved.values())
        self.assertFalse(os.path.exists(os.path.join(self.rig.ws.work, "log__SIGSEGV.txt")))
        self.assertLessEqual(task_count(pid), threads_before + 1)

        # The backend behaves again: settings and feed cycles succeed.
        since = time.time()
        good = {SETTINGS_PATH: [{"body": {"feedInterval": 1, "numLogsDay": 7}}],
                FEED_PATH: [{"body": {"needBiometryData": 0}}]}
        self.rig.backend.set_script(good)
        self.assertTrue(self.wait_served(since, good))
        marker = len(self.all_output())
        self.assertTrue(daemon.wait_for_log("; Config; 0; Config update is finished", timeout=30))
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and "Ok send Biometry Request" not in self.all_output()[marker:]:
            time.sleep(0.2)
        self.assertIn("Ok send Biometry Request", self.all_output()[marker:])

        # The file it saved loads again at the next start.
        daemon.stop()
        self.assertFalse(PASS_PHRASE in self.all_output(), "the pass phrase was written")
        restarted = self.rig.start()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and "Config load xml is finished." not in restarted.stdout():
            self.assertIsNone(restarted.proc.poll(), restarted.stdout()[-2000:])
            time.sleep(0.1)
        self.assertIn("Config load xml is finished.", restarted.stdout())


if __name__ == "__main__":
    unittest.main()
