# SPDX-License-Identifier: MIT
"""The real daemon on real V4L2 drivers (run inside the VM): its feed
documents as the test backend receives them."""

import os
import unittest

import service_fixture
from harness import wait_until


class DaemonOnDriversTest(unittest.TestCase):
    def run_daemon(self, device):
        rig = service_fixture.ServiceRig(
            feed_script=[{"body": {"needBiometryData": 1}}], photos=[],
            settings={"Debug.FrameFiles": "", "videoCaptureDevicePath": device, "videoOutputDevicePath": "",
                      "Debug.ForceSendBiometry": "1", "maxNumBadFrame": "3", "feedInterval": "2"})
        self.addCleanup(rig.stop)
        rig.start()
        docs = wait_until(lambda: rig.feed_documents(), 180.0, 0.5)
        self.assertTrue(docs, rig.ws.log_text()[-4000:])
        return rig, docs[0]

    def test_loopback_fed_with_a_face(self):
        rig, doc = self.run_daemon(os.environ["VM_LOOPBACK_DEVICE"])
        self.assertEqual(len(doc.get("descriptors", [])), 1, rig.ws.log_text()[-4000:])
        # Used, but reported: what a loopback shows is whatever was written into it.
        self.assertEqual(doc["errors"], ["CaptureVirtualDevice"])
        self.assertIn("; Capture; -13; Virtual camera device: %s (driver \"v4l2 loopback\")"
                      % os.environ["VM_LOOPBACK_DEVICE"], rig.ws.log_text())

    def test_vivid_raw_frames_are_reported_as_empty(self):
        # vivid offers no JPEG and substitutes a raw format: the driver cannot
        # decode the frame, so each attempt and the cycle report an empty frame.
        rig, doc = self.run_daemon(os.environ["VM_VIVID_DEVICE"])
        self.assertNotIn("descriptors", doc)
        self.assertEqual(doc["errors"], ["camFrameIsEmpty"], rig.ws.log_text()[-4000:])
        self.assertIn("; Biometry; -58; Error on get Face Descriptors. code: 13, step: 0", rig.ws.log_text())


if __name__ == "__main__":
    unittest.main()
