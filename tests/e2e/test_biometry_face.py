"""The diagnostic command biometry-face as an administrator runs it: real
binary, installed models, real photos."""

import base64
import json
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import BUILD_DIR, FACES_DIR

TOOL = os.path.join(BUILD_DIR, "biometry-face")
MODELS = os.environ.get("BIOMETRY_MODELS_DIR", "/usr/local/share/biometryservice/models")


def run(*args):
    return subprocess.run([TOOL, *args], capture_output=True, timeout=300, text=True, encoding="utf-8")


class BiometryFaceTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="biometry-face-")
        self.addCleanup(shutil.rmtree, self.scratch)

    def scratch_file(self, name, data):
        path = os.path.join(self.scratch, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_one_line_per_file_with_feed_face_objects(self):
        junk = self.scratch_file("notes.jpg", b"not a picture")
        photos = [os.path.join(FACES_DIR, "groups", "two_people.jpg"),
                  os.path.join(FACES_DIR, "obama", "obama_240p.jpg"), junk]
        result = run("--data", MODELS, "--repeat", "3", *photos)
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = [json.loads(line) for line in result.stdout.splitlines()]
        self.assertEqual([line["file"] for line in lines], photos)
        for line in lines:
            self.assertEqual(sorted(line), ["descriptors", "detectionsCount", "elapsedMicroseconds", "errCode",
                                            "file", "message"])
            self.assertIsInstance(line["elapsedMicroseconds"], int)
            self.assertGreater(line["elapsedMicroseconds"], 0)
        group, single, broken = lines
        self.assertEqual((group["errCode"], group["message"], group["detectionsCount"]), (0, "", 2))
        self.assertEqual(single["detectionsCount"], 1)
        for face in group["descriptors"] + single["descriptors"]:
            self.assertEqual(sorted(face), ["bound_box", "descriptor", "detection_score", "estimations"])
            self.assertEqual(sorted(face["bound_box"]), ["height", "width", "x", "y"])
            self.assertTrue(all(v.lstrip("-").isdigit() for v in face["bound_box"].values()))
            self.assertRegex(face["detection_score"], r"^[01]\.\d{6}$")
            block = base64.b64decode(face["descriptor"], validate=True)
            self.assertEqual((len(block), block[:4]), (2060, b"FDSC"))
            self.assertEqual(sorted(face["estimations"]), ["flyf", "rand", "rgba"])
            self.assertEqual(face["estimations"]["flyf"], -1.0)
        self.assertEqual((broken["errCode"], broken["message"], broken["descriptors"]),
                         (13, "Не удалось загрузить изображение", []))

    def test_bad_arguments_and_engine_failures_exit_2(self):
        cases = [
            ([], "no image given"),
            (["--repeat", "0", "x.jpg"], "--repeat needs a whole number"),
            (["--repeat"], "--repeat needs a value"),
            (["--frobnicate", "x.jpg"], "unknown option --frobnicate"),
            (["--data", self.scratch, os.path.join(FACES_DIR, "biden", "biden_1.jpg")],
             "Model file missing: %s/fr_detect.onnx" % self.scratch),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = run(*args)
                self.assertEqual(result.returncode, 2)
                self.assertIn(message, result.stderr)
                self.assertEqual(result.stdout, "")

    def test_unreadable_file_is_reported_and_the_rest_processed(self):
        photo = os.path.join(FACES_DIR, "biden", "biden_1.jpg")
        result = run("--data", MODELS, os.path.join(self.scratch, "missing.jpg"), photo)
        self.assertEqual(result.returncode, 1)
        self.assertIn("cannot read %s/missing.jpg" % self.scratch, result.stderr)
        self.assertEqual(json.loads(result.stdout)["detectionsCount"], 1)


    def test_unreadable_arguments_end_with_a_message_not_an_abort(self):
        photo = os.path.join(FACES_DIR, "obama", "obama_240p.jpg")
        for bad in (self.scratch, os.path.join(self.scratch, "absent.jpg"), "/dev/null"):
            with self.subTest(bad=bad):
                result = run("--data", MODELS, bad, photo)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("biometry-face: cannot read " + bad + ": ", result.stderr)
                # The readable file after it is still processed.
                self.assertEqual([json.loads(line)["file"] for line in result.stdout.splitlines()], [photo])


if __name__ == "__main__":
    unittest.main()
