# SPDX-License-Identifier: MIT
"""The daemon doing its job end to end: the real binary, the test backend, the
login manager mock on a private bus, frames from the test photos and the real
face models."""

import base64
import signal
import struct
import unittest

import backend_fixture
import service_fixture
from harness import wait_until

FEED = backend_fixture.FEED_PATH
SETTINGS = backend_fixture.SETTINGS_PATH


def decode_descriptor(text):
    blob = base64.b64decode(text)
    magic, version, dimension = blob[:4], *struct.unpack("<II", blob[4:12])
    values = struct.unpack("<%df" % dimension, blob[12:])
    return magic, version, dimension, values


class ServiceTest(unittest.TestCase):
    def rig(self, **kwargs):
        rig = service_fixture.ServiceRig(**kwargs)
        self.addCleanup(rig.stop)
        return rig

    def test_first_document_then_nested_capture_with_face(self):
        rig = self.rig(feed_script=[{"body": {"needBiometryData": 0}}, {"body": {"needBiometryData": 1}},
                                    {"body": {"needBiometryData": 1}}])
        daemon = rig.start()
        docs = wait_until(lambda: len(rig.feed_documents()) >= 3 and rig.feed_documents())
        self.assertTrue(docs, daemon.stdout()[-3000:])
        first, second, third = docs[:3]
        self.assertEqual(first["needBiometryData"], 0)
        self.assertNotIn("descriptors", first)
        self.assertEqual(first["uniqueindex"], 1)
        self.assertEqual(first["status"], {"blocked": False})
        self.assertEqual(first["metainfo"]["UDID"], "e2e-workstation")
        self.assertEqual(first["errors"], ["CaptureVirtualDevice"])
        # The answer 1 to the second document starts the nested cycle at once:
        # the third document asks for biometry and carries the face.
        self.assertEqual(third["needBiometryData"], 1)
        self.assertEqual(third["uniqueindex"], 3)
        self.assertEqual(len(third["descriptors"]), 1)
        face = third["descriptors"][0]
        magic, version, dimension, values = decode_descriptor(face["descriptor"])
        self.assertEqual((magic, version, dimension), (b"FDSC", 1, 512))
        self.assertAlmostEqual(sum(v * v for v in values), 1.0, places=3)
        self.assertEqual(sorted(face["bound_box"]), ["height", "width", "x", "y"])
        self.assertTrue(all(isinstance(v, str) for v in face["bound_box"].values()))
        self.assertGreater(int(face["bound_box"]["width"]), 50)
        self.assertRegex(face["detection_score"], r"^0\.\d{6}$|^1\.000000$")
        self.assertEqual(sorted(face["estimations"]), ["flyf", "rand", "rgba"])
        self.assertEqual(face["estimations"]["flyf"], -1.0)
        self.assertEqual(third["errors"], ["CaptureVirtualDevice"])
        # The wire text is compact and begins with the upper-case member.
        raw = rig.backend.requests(FEED)[2]["body"]
        self.assertTrue(raw.startswith('{"UnlockByFace.isOn":false,"descriptors":['), raw[:80])
        self.assertNotIn(" ", raw.split('"descriptor"')[0])
        log = rig.ws.log_text()
        self.assertIn("; Biometry; 0; Start send biometry Immediately.", log)
        self.assertIn("; Biometry; 50; Биометрический клиент запущен, Linux ", log)

    def test_lock_instruction_locks_the_session_once(self):
        rig = self.rig(feed_script=[{"body": {"needBiometryData": 0, "lockstatus": "1"}},
                                    {"body": {"needBiometryData": 0}}])
        rig.start()
        self.assertTrue(wait_until(lambda: len(rig.feed_documents()) >= 3))
        self.assertEqual(rig.session.logind.lock_calls(service_fixture.SESSION_ID), 1)
        self.assertEqual(rig.session.logind.unlock_calls(service_fixture.SESSION_ID), 0)

    def test_unlock_by_face(self):
        # Presence mode: the first face enrols the user; a locked session whose
        # face matches is unlocked.
        rig = self.rig(remote={"UnlockByFace.isOn": "1", "feedInterval": 30})
        rig.start()
        self.assertTrue(wait_until(lambda: any("descriptors" in d and d["descriptors"]
                                               for d in rig.feed_documents())), "no face enrolled")
        rig.session.logind.set_session(service_fixture.SESSION_ID, locked_hint=True)
        self.assertTrue(wait_until(lambda: rig.session.logind.unlock_calls(service_fixture.SESSION_ID)),
                        rig.ws.log_text()[-3000:])
        locked_docs = [d for d in rig.feed_documents() if d["status"]["blocked"]]
        self.assertTrue(locked_docs and locked_docs[0]["UnlockByFace.isOn"])
        self.assertIn("Change user status 1 -> 2", rig.ws.log_text())

    def test_unlock_by_face_waits_while_the_lid_is_closed(self):
        rig = self.rig(remote={"UnlockByFace.isOn": "1", "feedInterval": 30})
        rig.start()
        self.assertTrue(wait_until(lambda: any(d.get("descriptors") for d in rig.feed_documents())),
                        "no face enrolled")
        sid = service_fixture.SESSION_ID
        rig.session.logind.set_lid_closed(True)
        frames = service_fixture.FileAccessWatch(rig.frames)
        self.addCleanup(frames.close)
        rig.session.logind.set_session(sid, locked_hint=True)
        self.assertTrue(wait_until(lambda: "Unlock by face waits: lidClosed" in rig.ws.log_text()),
                        rig.ws.log_text()[-3000:])
        # Each poll queries the session; three more polls of a locked session
        # behind a closed lid look for no face.
        polls = lambda: rig.ws.log_text().count("login user:'alice', login type: 2")
        seen = polls()
        self.assertTrue(wait_until(lambda: polls() >= seen + 3), rig.ws.log_text()[-3000:])
        self.assertEqual(rig.session.logind.unlock_calls(sid), 0)
        self.assertEqual(frames.files(), [])
        self.assertEqual(rig.ws.log_text().count("Unlock by face waits: lidClosed"), 1)

        rig.session.logind.set_lid_closed(False)
        self.assertTrue(wait_until(lambda: rig.session.logind.unlock_calls(sid)), rig.ws.log_text()[-3000:])
        self.assertTrue(frames.files())

    def test_frames_without_face_and_blank_frames(self):
        cases = [
            # frames, "descriptors" expected, "errors" expected, a log line expected
            ("blank", None, ["camFrameIsMonotonic", "CaptureVirtualDevice"],
             '; Biometry; -52; Ошибка: "camFrameIsMonotonic", попытка: 0 '),
            ("bars", [], ["CaptureVirtualDevice"], "Выход из цикла захвата на попытке: 3, лиц в кадре: 0"),
        ]
        for frames, descriptors, errors, line in cases:
            with self.subTest(frames=frames):
                rig = self.rig(feed_script=[{"body": {"needBiometryData": 1}}],
                               settings={"Debug.ForceSendBiometry": "1"}, photos=[frames])
                rig.start()
                docs = wait_until(lambda: rig.feed_documents())
                self.assertTrue(docs, rig.ws.log_text()[-3000:])
                self.assertEqual(docs[0]["errors"], errors)
                self.assertEqual(docs[0].get("descriptors"), descriptors)
                self.assertIn(line, rig.ws.log_text())
                rig.stop()

    def test_no_capture_when_nobody_can_be_at_the_screen(self):
        # Per reason: the documents say why they hold no face, the frame files
        # (the camera's stand-in) stay unread and no photo notice is shown;
        # once the reason has gone, capturing resumes.
        sid = service_fixture.SESSION_ID
        cases = [
            ("lidClosed", lambda logind: logind.set_lid_closed(True), lambda logind: logind.set_lid_closed(False)),
            ("remoteSession", lambda logind: logind.set_session_kind(sid, "tty", remote=True),
             lambda logind: logind.set_session_kind(sid, "x11", remote=False)),
            # The login screen of a user switch holds the seat.
            ("sessionInactive", lambda logind: (logind.add_session("g1", 120, "gdm"),
                                                logind.set_session_kind("g1", "x11", "greeter"),
                                                logind.set_active_session("g1")),
             lambda logind: logind.set_active_session(sid)),
        ]
        for reason, arrange, clear in cases:
            with self.subTest(reason=reason):
                rig = self.rig(feed_script=[{"body": {"needBiometryData": 1}}],
                               settings={"Debug.ForceSendBiometry": "1", "notification_of_photoshooting": "1",
                                         "notification_of_photoshooting_message": "smile"})
                arrange(rig.session.logind)
                daemon = rig.start()
                # The capture front-end checks the frame files once at start-up.
                self.assertTrue(daemon.wait_for_log("Frames are taken from files"), daemon.stdout()[-3000:])
                frames = service_fixture.FileAccessWatch(rig.frames)
                self.addCleanup(frames.close)
                count = len(rig.feed_documents())
                self.assertTrue(wait_until(lambda: len(rig.feed_documents()) >= count + 2),
                                rig.ws.log_text()[-3000:])
                for doc in rig.feed_documents():
                    self.assertEqual(doc["errors"], [reason, "CaptureVirtualDevice"])
                    self.assertNotIn("descriptors", doc)
                    self.assertEqual(doc["needBiometryData"], 1)
                self.assertEqual(frames.files(), [])
                log = rig.ws.log_text()
                self.assertIn("; Biometry; 0; No capture: %s\n" % reason, log)
                for absent in ("Get frame: ", "Start  notifiy", "Биометрическая подсистема запущена"):
                    self.assertNotIn(absent, log)

                clear(rig.session.logind)
                self.assertTrue(wait_until(lambda: any(d.get("descriptors") for d in rig.feed_documents())),
                                rig.ws.log_text()[-3000:])
                self.assertTrue(frames.files())
                self.assertEqual(rig.feed_documents()[-1]["errors"], ["CaptureVirtualDevice"])
                rig.stop()

    def test_backend_down_three_attempts_and_on_error_pace(self):
        rig = self.rig(backend_up=False, settings={"Debug.ForceSendBiometry": "0"})
        daemon = rig.start()
        self.assertTrue(daemon.wait_for_log("steps: 3, Url:'", timeout=60), rig.ws.log_text()[-3000:])
        log = rig.ws.log_text()
        self.assertIn("; Biometry; -54; Error Send Biometry Request. Unique Index: '1', steps: 1", log)
        self.assertIn("; Biometry; -54; Error Send Biometry Request. Unique Index: '1', steps: 2", log)
        self.assertIn("; UrlRequest; -13; Error occurred while requesting (put) url. Error: ", log)
        # The settings job retries at its on-error pace (1 s) rather than every 2 s... both are short
        # here, so only assert that it keeps retrying.
        self.assertTrue(wait_until(lambda: rig.ws.log_text().count("; Config; -25; ") >= 2, timeout=30))

    def test_no_logged_in_user_sends_nothing(self):
        rig = self.rig(feed_script=[{"body": {"needBiometryData": 1}}], logged_in=False)
        daemon = rig.start()
        self.assertTrue(daemon.wait_for_log("; Biometry; 0; No user login."))
        self.assertTrue(wait_until(lambda: rig.ws.log_text().count("No user login.") >= 3))
        self.assertEqual(rig.feed_documents(), [])

    def test_sigterm_during_a_cycle(self):
        rig = self.rig(feed_script=[{"body": {"needBiometryData": 1}, "delay": 5}])
        daemon = rig.start()
        self.assertTrue(rig.backend.wait_for_requests(FEED, 1, timeout=60))
        daemon.signal(signal.SIGTERM)
        self.assertEqual(daemon.wait(timeout=30), 1)
        self.assertRegex(rig.ws.log_text(), r"; Config; 100; Resive signal N: 15\n")


if __name__ == "__main__":
    unittest.main()
