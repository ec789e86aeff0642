"""Frames from files through the real capture front-end: the biometry-capture
tool reads App.config as the daemon does and serves "Debug.FrameFiles"."""

import os
import subprocess
import unittest

import harness

TOOL = os.path.join(harness.BUILD_DIR, "biometry-capture")


class FrameFilesTest(unittest.TestCase):
    def setUp(self):
        self.photos = os.path.join(harness.FACES_DIR, "obama")
        self.workspace = harness.Workspace({
            "Debug.FrameFiles": self.photos,
            "Debug.VerboseLog": "1",
            # A device that does not exist: with frame files it is never opened.
            "videoCaptureDevicePath": "/dev/video-absent",
        })
        self.out = os.path.join(self.workspace.root, "frames")
        os.makedirs(self.out)

    def tearDown(self):
        self.workspace.cleanup()

    def run_tool(self, count):
        env = dict(os.environ, BIOMETRYSERVICE_LOG_DIR=self.workspace.logs)
        return subprocess.run([TOOL, str(count), self.out], cwd=self.workspace.work, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)

    def test_photos_are_served_in_name_order_and_loop(self):
        jpegs = sorted(name for name in os.listdir(self.photos)
                       if name.lower().endswith((".jpg", ".jpeg")))
        count = len(jpegs) + 2
        result = self.run_tool(count)
        output = result.stdout.decode("utf-8", "replace")
        self.assertEqual(result.returncode, 0, output)
        self.assertIn("virtual device: yes", output)
        for i in range(count):
            with open(os.path.join(self.photos, jpegs[i % len(jpegs)]), "rb") as f:
                expected = f.read()
            with open(os.path.join(self.out, "frame_%d.jpg" % i), "rb") as f:
                self.assertEqual(f.read(), expected, "frame %d" % i)
        log = self.workspace.log_text()
        self.assertIn("; Capture; 15; Frames are taken from files, not from a camera: " + self.photos, log)
        self.assertNotIn("Not device", log)


if __name__ == "__main__":
    unittest.main()
