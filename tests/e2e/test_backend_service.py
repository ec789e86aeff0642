"""The test backend itself, as the other tests and the demo rely on it: both
interpreters, scripted answers, recording, client certificates, and the
presence mode's decisions and summary."""

import base64
import json
import os
import random
import shutil
import ssl
import struct
import unittest
import urllib.error
import urllib.request

from backend_fixture import FEED_PATH, SETTINGS_PATH, Backend, Certificates


def descriptor(values):
    blob = b"FDSC" + struct.pack("<II", 1, len(values)) + struct.pack("<%df" % len(values), *values)
    return base64.b64encode(blob).decode("ascii")


def face(values):
    return {"bound_box": {"height": "140", "width": "120", "x": "10", "y": "20"},
            "descriptor": descriptor(values), "detection_score": "0.990000",
            "estimations": {"flyf": 0.9, "rand": 0.5, "rgba": 0.8}}


def document(index, blocked, need, faces=None, errors=()):
    doc = {"UnlockByFace.isOn": True, "errors": list(errors), "loadVdiViewers": "",
           "metainfo": {"UDID": "host", "version": "1"}, "needBiometryData": need,
           "status": {"blocked": blocked}, "uniqueindex": index}
    if faces is not None:
        doc["descriptors"] = faces
    return doc


def exchange(url, method="PUT", body=None, context=None, timeout=30):
    data = None if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
    request = urllib.request.Request(url, data=data, method=method,
                                     headers={"Content-Type": "application/json"} if data else {})
    try:
        with urllib.request.urlopen(request, context=context, timeout=timeout) as response:
            return response.status, response.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def interpreters():
    found = []
    for candidate in ("/usr/bin/python3", shutil.which("python3")):
        if candidate and os.path.exists(candidate):
            real = os.path.realpath(candidate)
            if all(os.path.realpath(f) != real for f in found):
                found.append(candidate)
    return found


class BackendServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = Certificates()

    @classmethod
    def tearDownClass(cls):
        cls.certs.cleanup()

    def test_scripted_queue_recording_and_rewrite_under_each_interpreter(self):
        for python in interpreters():
            with self.subTest(python=python), \
                    Backend(python=python, script={"/q": [{"status": 500, "body": "not json"},
                                                          {"body": {"a": 1}}]}) as backend:
                self.assertEqual(exchange(backend.url + "/q", body={"n": 1}), (500, "not json"))
                self.assertEqual(exchange(backend.url + "/q", body={"n": 2}), (200, '{"a":1}'))
                self.assertEqual(exchange(backend.url + "/q", method="POST", body={"n": 3}), (200, '{"a":1}'))
                self.assertEqual(exchange(backend.url + SETTINGS_PATH, method="POST", body={}), (200, "{}"))
                self.assertEqual(exchange(backend.url + "/elsewhere", method="GET")[0], 404)
                backend.set_script({"/q": [{"body": ""}]})
                self.assertEqual(exchange(backend.url + "/q", body={"n": 4}), (200, ""))
                recorded = backend.requests("/q")
                self.assertEqual([r["method"] for r in recorded], ["PUT", "PUT", "POST", "PUT"])
                self.assertEqual(json.loads(recorded[1]["body"]), {"n": 2})
                self.assertEqual(recorded[1]["headers"]["Content-Type"], "application/json")
                self.assertFalse(recorded[0]["client_cert"])

    def test_client_certificate_is_required_and_recorded(self):
        with Backend(tls=True, certs=self.certs, client_ca=True) as backend:
            context = ssl.create_default_context(cafile=self.certs.path("ca.crt"))
            with self.assertRaises((ssl.SSLError, urllib.error.URLError, ConnectionError)):
                exchange(backend.url + FEED_PATH, body={}, context=context)
            context.load_cert_chain(self.certs.path("client.crt"), self.certs.path("client.key"),
                                    password=self.certs.pass_phrase)
            self.assertEqual(exchange(backend.url + FEED_PATH, body={}, context=context),
                             (200, '{"needBiometryData":0}'))
            recorded = backend.requests(FEED_PATH)
            self.assertEqual(len(recorded), 1)
            self.assertTrue(recorded[0]["client_cert"])
            self.assertEqual(recorded[0]["client_subject"], "biometry-client")
            self.assertTrue(backend.tls_errors())

    def test_answer_that_never_comes(self):
        with Backend(script={FEED_PATH: [{"hang": True}]}) as backend:
            with self.assertRaises(OSError):  # socket.timeout / TimeoutError
                exchange(backend.url + FEED_PATH, body={}, timeout=1)
            self.assertEqual(len(backend.wait_for_requests(FEED_PATH)), 1)

    def test_presence_mode(self):
        rng = random.Random(7)
        enrolled = [rng.gauss(0, 1) for _ in range(512)]
        same_person = [v + rng.gauss(0, 0.3) for v in enrolled]
        stranger = [rng.gauss(0, 1) for _ in range(512)]
        broken = face(enrolled)
        broken["descriptor"] = base64.b64encode(b"XXXX" + bytes(8)).decode()

        # (document, expected "lockstatus" or None)
        steps = [
            (document(1, False, 0), None),                            # no capture tried: no lock
            (document(2, False, 1, [face(enrolled)]), None),          # enrols
            (document(3, False, 1, []), "1"),                         # looked, nobody there
            (document(4, False, 1, None, ["camFrameIsMonotonic"]), "1"),
            (document(5, False, 1, None, ["camIsNotAvailable"]), None),  # could not look
            (document(6, True, 1, [face(stranger)]), None),          # locked, someone else
            (document(7, True, 1, []), None),                        # locked, nobody
            (document(8, True, 0, [broken]), None),                  # unreadable descriptor
            (document(9, True, 0, [face(same_person)]), "-1"),        # locked, the enrolled user
            (document(10, False, 1, [face(stranger)]), None),        # unlocked, a face: no lock
        ]
        backend = Backend(presence=True)
        try:
            for doc, expected in steps:
                with self.subTest(uniqueindex=doc["uniqueindex"]):
                    status, text = exchange(backend.url + FEED_PATH, body=doc)
                    self.assertEqual(status, 200)
                    answer = json.loads(text)
                    self.assertEqual(answer["needBiometryData"], 1)
                    self.assertEqual(answer.get("lockstatus"), expected)
            self.assertEqual(exchange(backend.url + FEED_PATH, body=b"not json")[0], 400)
            self.assertEqual(backend.request_summary()["unlocks_answered"], 1)  # while running
            answered = [json.loads(a["body"]).get("lockstatus") for a in backend.answers(FEED_PATH)]
            self.assertEqual(answered[:len(steps)], [expected for _, expected in steps])
        finally:
            summary = backend.stop()
            backend.cleanup()
        self.assertEqual(summary["documents"], len(steps))
        self.assertEqual(summary["documents_locked_session"], 4)
        self.assertEqual(summary["faces"], 4)
        self.assertEqual(summary["bad_descriptors"], 1)
        self.assertEqual(summary["locks_answered"], 2)
        self.assertEqual(summary["unlocks_answered"], 1)
        self.assertEqual(summary["no_match"], 1)
        self.assertTrue(summary["enrolled"])
        self.assertGreater(summary["best_similarity"], 0.35)


if __name__ == "__main__":
    unittest.main()
