"""Frames from files through the real capture front-end: the capture_frames
tool reads App.config as the daemon does and serves "Debug.FrameFiles"."""

import os
import subprocess
import unittest

import harness

TOOL = os.path.join(harness.BUILD_DIR, "capture_frames")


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

    def test_frames_that_cannot_be_written_are_not_reported(self):
        # /dev/full takes the open and refuses every write; a missing
        # directory refuses the open.
        for out in ("/dev/full", os.path.join(self.workspace.root, "absent")):
            with self.subTest(out=out):
                self.out = out if out != "/dev/full" else self._full_dir()
                result = self.run_tool(2)
                output = result.stdout.decode("utf-8", "replace")
                self.assertEqual(result.returncode, 1, output)
                self.assertIn("cannot be written to", output)
                self.assertNotIn(" bytes -> ", output)

    def _full_dir(self):
        # frame_0.jpg and frame_1.jpg as links to /dev/full.
        full = os.path.join(self.workspace.root, "full")
        os.makedirs(full, exist_ok=True)
        for i in range(2):
            link = os.path.join(full, "frame_%d.jpg" % i)
            if not os.path.lexists(link):
                os.symlink("/dev/full", link)
        return full


if __name__ == "__main__":
    unittest.main()
