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
        self.assertEqual(doc["errors"], [])  # a loopback with the capture capability counts as a camera
        self.assertIn("Physical camera device: " + os.environ["VM_LOOPBACK_DEVICE"], rig.ws.log_text())

    def test_vivid_raw_frames_are_read_in_their_format(self):
        # vivid offers no JPEG or MJPEG: the camera takes its YUYV frames and
        # the driver reads them as they are. Its test pattern holds no face,
        # and no attempt fails.
        rig, doc = self.run_daemon(os.environ["VM_VIVID_DEVICE"])
        log = rig.ws.log_text()
        self.assertEqual(doc.get("descriptors"), [], log[-4000:])
        self.assertEqual(doc["errors"], [], log[-4000:])
        self.assertIn("; Camera; 0; Camera format: YUYV ", log)
        self.assertNotIn("Error on get Face Descriptors", log)


if __name__ == "__main__":
    unittest.main()
