"""A compromised or broken backend, one hostile answer after another, against
the real daemon: it must live through each, apply nothing bad, write no pass
phrase anywhere, keep its threads, and go on working once the backend behaves
again."""

import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

import harness
from backend_fixture import FEED_PATH, SETTINGS_PATH, Backend, Certificates
from service_fixture import MODELS_DIR, USER_ID, FileAccessWatch, ServiceRig, face_photo, make_frames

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


NOBODY = 65534  # the other local user of the rows below
MAX_SAVED_SETTINGS = 128 * 1024  # the bound on App.config when the backend adds settings


def owned_by(path, uid, mode):
    os.chown(path, uid, uid)
    os.chmod(path, mode)
    return path


def saved_settings(ws):
    return {e.get("key"): e.get("value") for e in ET.parse(ws.settings_path).getroot()}


class BackendReachTest(unittest.TestCase):
    """What a settings answer must not reach, one row per way in. Each row runs
    a fresh daemon whose very first settings answer is the hostile one (nothing
    is cached yet: no camera opened, no face engine made), lets it serve a few
    settings and feed cycles, and checks that the harm did not happen, that
    nothing of it was saved, and that the warning says what was refused."""

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="biometry-reach-")
        os.chmod(self.scratch, 0o755)
        self.addCleanup(shutil.rmtree, self.scratch, True)

    def folder_of_nobody(self, name, parent=None):
        path = os.path.join(parent or self.scratch, name)
        os.mkdir(path)
        return owned_by(path, NOBODY, 0o700)

    def run_row(self, settings, answers, feed=None, served=3, feeds=3, timeout=90.0):
        """Starts a daemon whose settings service gives `answers` in turn (the
        last one again and again); waits until it has given each of them, at
        least `served` settings answers and `feeds` feed answers. Returns the rig."""
        rig = ServiceRig(feed_script=[{"body": feed or GOOD_FEED}], settings=settings)
        self.addCleanup(rig.stop)
        rig.backend.set_script({SETTINGS_PATH: [{"body": a} for a in answers],
                                FEED_PATH: [{"body": feed or GOOD_FEED}]})
        rig.start()
        served_all = harness.wait_until(
            lambda: (rig.daemon.proc.poll() is not None
                     or (len(rig.backend.answers(SETTINGS_PATH)) >= max(served, len(answers))
                         and len(rig.backend.answers(FEED_PATH)) >= feeds)), timeout=timeout)
        self.assertIsNone(rig.daemon.proc.poll(), "the daemon ended: " + rig.daemon.stdout()[-2000:])
        self.assertTrue(served_all, "the answers were not all served")
        return rig

    def assert_logged(self, rig, lines):
        output = rig.ws.log_text() + rig.daemon.stdout()
        for line in lines:
            self.assertIn(line, output)

    def test_private_frames_folder(self):
        """Test hooks of our own stay local: a user's private folder of photos
        named as the frame source is never read, whatever the answer."""
        victim = self.folder_of_nobody("photos")
        make_frames(victim, [face_photo("obama")])
        for name in os.listdir(victim):
            owned_by(os.path.join(victim, name), NOBODY, 0o600)
        watch = FileAccessWatch(victim)
        self.addCleanup(watch.close)
        # No camera and no frame files of its own: each cycle tries the capture anew.
        rig = self.run_row({"Debug.FrameFiles": "", "isSaveConfig": "1"},
                           [{"Debug.FrameFiles": victim, "Debug.ForceSendBiometry": "1", "isSaveConfig": "1"}])
        self.assertEqual(watch.files(), [])
        self.assertFalse([d for d in rig.feed_documents() if d.get("descriptors")])
        self.assertEqual(saved_settings(rig.ws).get("Debug.FrameFiles"), "")
        self.assertEqual(saved_settings(rig.ws).get("Debug.ForceSendBiometry"), "1")  # the backend's to set
        self.assert_logged(rig, ["; Config; 24; Setting 'Debug.FrameFiles' is taken from the settings file only: "
                                 "ignored in the backend's answer."])

    def test_planted_face_models(self):
        """Face models another user planted (in /dev/shm, say) are never loaded."""
        planted = self.folder_of_nobody("x", tempfile.mkdtemp(prefix="biometry-reach-", dir="/dev/shm"))
        self.addCleanup(shutil.rmtree, os.path.dirname(planted), True)
        os.chmod(planted, 0o755)
        for name in os.listdir(MODELS_DIR):
            owned_by(shutil.copy(os.path.join(MODELS_DIR, name), planted), NOBODY, 0o644)
        watch = FileAccessWatch(planted)
        self.addCleanup(watch.close)
        rig = self.run_row({"isSaveConfig": "1"},
                           [{"faceEngine.dataPath": planted, "Debug.ForceSendBiometry": "1", "isSaveConfig": "1"}])
        # The engine was made, from the models root owns.
        self.assertTrue(harness.wait_until(lambda: [d for d in rig.feed_documents() if d.get("descriptors")]))
        self.assertEqual(watch.files(), [])
        self.assertEqual(saved_settings(rig.ws).get("faceEngine.dataPath"), MODELS_DIR)
        self.assert_logged(rig, ["; Config; -32; Setting 'faceEngine.dataPath' refused: the folder '%s' is owned "
                                 "by uid 65534, not by root. Keeping '%s'." % (planted, MODELS_DIR)])

    def test_another_users_client_certificate(self):
        """Another user's certificate and key are never presented, not even to
        a server the answer names, and not saved."""
        certs = Certificates(pass_phrase="victim-pass")
        self.addCleanup(certs.cleanup)
        home = self.folder_of_nobody("home")
        for name in ("client.crt", "client.key"):
            owned_by(shutil.copy(certs.path(name), home), NOBODY, 0o600)
        elsewhere = Backend(tls=True, certs=certs, client_ca=True,
                            script={SETTINGS_PATH: [{"body": {}}], FEED_PATH: [{"body": GOOD_FEED}]})
        self.addCleanup(elsewhere.cleanup)
        rig = self.run_row({"isSaveConfig": "1"}, [{
            "Backend.Url": elsewhere.url, "Backend.isSslVerifyPeer": "0", "Backend.UseClientCertificate": "1",
            "Backend.ClientCertificatePath": os.path.join(home, "client.crt"),
            "Backend.ClientPrivateKeyPath": os.path.join(home, "client.key"),
            "Backend.ClientPrivateKeyPassword": certs.pass_phrase, "isSaveConfig": "1"}], served=1, feeds=0)
        # The daemon went there, and had nothing to present: the server, which
        # asks for a certificate, saw handshakes fail and no request.
        self.assertTrue(harness.wait_until(
            lambda: len(elsewhere.tls_errors()) + len(elsewhere.requests()) >= 2, timeout=30))
        self.assertFalse([r for r in elsewhere.requests() if r.get("client_cert")])
        self.assertTrue(elsewhere.tls_errors())
        saved = saved_settings(rig.ws)
        self.assertNotIn("Backend.ClientCertificatePath", saved)
        self.assertNotIn("Backend.ClientPrivateKeyPath", saved)
        self.assert_logged(rig, [
            "; Config; -32; Setting 'Backend.ClientCertificatePath' refused: the folder '%s' is owned by uid "
            "65534, not by root. Keeping ''." % home,
            "; Config; -32; Setting 'Backend.ClientPrivateKeyPath' refused: the folder '%s' is owned by uid "
            "65534, not by root. Keeping ''." % home])

    def test_settings_without_end(self):
        """Answer after answer of new large keys: the saved file and the
        settings stay within their bounds, each cut answer said once."""
        answers = [{"isSaveConfig": "1"}]
        for n in range(4):
            answers.append(dict({"junk%d-%03d" % (n, i): "x" * 4096 for i in range(250)}, isSaveConfig="1"))
        rig = self.run_row({"isSaveConfig": "1"}, answers, served=len(answers) + 1)
        size = os.path.getsize(rig.ws.settings_path)
        self.assertLessEqual(size, MAX_SAVED_SETTINGS)
        saved = saved_settings(rig.ws)
        self.assertFalse([k for k in saved if k.startswith("junk3-")])
        self.assert_logged(rig, ["; Config; 26; Settings answer cut: 250 of its settings not taken: the settings "
                                 "hold at most 256 keys and App.config at most 131072 bytes."])

    def test_viewer_names_probe_other_users(self):
        """The viewers reported are the session user's processes whose own
        name is one of those asked for: not another user's, not a command line
        that merely holds the name, and empty names match nothing: 300 KB of
        them do not fit the settings, 100 KB are dropped."""
        viewer = shutil.copy("/bin/sleep", os.path.join(self.scratch, "remote-viewer"))
        os.chmod(viewer, 0o755)
        quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
        processes = [
            subprocess.Popen([viewer, "600"], user=USER_ID, group=USER_ID, **quiet),  # the session's user
            subprocess.Popen([viewer, "600"], user=NOBODY, group=NOBODY, **quiet),  # someone else
            # Its command line starts with the name; its own name is "sleep".
            subprocess.Popen(["remote-viewer", "600"], executable="/bin/sleep", user=USER_ID, group=USER_ID,
                             **quiet),
        ]
        for process in processes:
            self.addCleanup(process.wait, 10)
            self.addCleanup(process.kill)
        # Parts of a name or of a process list's line ("viewer", "TIME") are no names.
        names = "remote-viewer;viewer;remote;TIME;pts;1"
        rig = self.run_row({}, [{"vdiViewersName": ";" * 300000 + names}, {"vdiViewersName": ";" * 100000 + names}],
                           served=4, feeds=4)
        first = len(rig.feed_documents())
        self.assertTrue(harness.wait_until(lambda: len(rig.feed_documents()) >= first + 2))
        reported = [d["loadVdiViewers"] for d in rig.feed_documents()[first:]]
        self.assertEqual(set(reported), {"remote-viewer"})
        self.assert_logged(rig, [
            "; Config; 26; Settings answer cut: 1 of its settings not taken",
            "; Config; 33; Setting 'vdiViewersName': 100000 names dropped (empty, repeated, holding a '/', longer "
            "than 255 bytes or beyond the first 64); 6 kept."])


if __name__ == "__main__":
    unittest.main()
