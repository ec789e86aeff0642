# SPDX-License-Identifier: MIT
"""The daemon and biometry-capture on USB cameras that the kernel's uvcvideo
driver binds (run inside the VM; 55-uvc.sh loads the drivers and makes the
pictures): our own software camera (vm-uvc-camera, through gadgetfs on
dummy_hcd) streams a face photo in the formats real webcams offer."""

import glob
import os
import re
import signal
import subprocess
import time
import unittest

import harness
import service_fixture
from harness import wait_until

CAMERA = os.path.join(harness.BUILD_DIR, "tests", "vm", "vm-uvc-camera")
CAPTURE_TOOL = os.path.join(harness.BUILD_DIR, "biometry-capture")
PICTURES = os.environ.get("VM_UVC_PICTURES", "/tmp/uvc")
# Virtual cameras for the relay, one per test camera: v4l2loopback keeps the
# format of its first writer.
LOOPBACKS = os.environ.get("VM_LOOPBACK_DEVICES", "/dev/video20 /dev/video21").split()
RESULTS = os.environ.get("VM_RESULTS", "")
# The setting that closes the camera between captures (its light goes off).
RELEASE_KEY = "Camera.ReleaseBetweenCaptures"

MJPG = "MJPG:1280x720={0}/face-720.jpg,640x480={0}/face-480.jpg".format(PICTURES)
YUYV = "YUYV:640x480={0}/face.yuyv".format(PICTURES)
NV12 = "NV12:640x480={0}/face.nv12".format(PICTURES)
GREY = "GREY:640x480={0}/face.grey".format(PICTURES)

# The five kinds of camera (the first format is the camera's default) and the
# format the daemon is to choose from each: JPEG, else MJPEG at its largest
# size, else a raw format it reads.
KINDS = [
    ("Webcam MJPG", [MJPG, YUYV], "MJPG 1280x720"),
    ("Webcam YUYV", [YUYV], "YUYV 640x480"),
    ("Webcam YUYV MJPG", [YUYV, MJPG], "MJPG 1280x720"),
    ("Webcam NV12", [NV12], "NV12 640x480"),
    ("Webcam GREY", [GREY], "GREY 640x480"),
]


def video_nodes(name):
    """The video nodes of the camera with product name `name`, by their index
    (uvcvideo makes a capture node, index 0, and a metadata node, index 1).
    Without udev in the guest, sysfs is where the names are."""
    nodes = {}
    for node in glob.glob("/sys/class/video4linux/video*"):
        try:
            with open(os.path.join(node, "name")) as f:
                node_name = f.read().strip()
            with open(os.path.join(node, "index")) as f:
                index = int(f.read().strip())
        except OSError:
            continue
        if node_name == name:
            nodes[index] = "/dev/" + os.path.basename(node)
    return nodes


class UsbCamera:
    """vm-uvc-camera as a USB camera: plugged in when started, unplugged when
    stopped."""

    def __init__(self, name, formats, options=()):
        self.name = name
        self.args = [CAMERA, "--name", name] + list(options) + list(formats)
        self.proc = None
        self.log = open("/tmp/uvc-camera-%s.log" % name.replace(" ", "-"), "ab")

    def plug(self):
        self.proc = subprocess.Popen(self.args, stdout=self.log, stderr=subprocess.STDOUT)
        nodes = wait_until(lambda: self._ready_nodes(), 30.0, 0.1)
        if not nodes:
            raise AssertionError("camera %r did not appear with its capture and metadata nodes: %s" % (self.name, self._log_tail()))
        self.device, self.metadata = nodes[0], nodes[1]
        return self.device

    def _ready_nodes(self):
        if self.proc.poll() is not None:
            raise AssertionError("camera %r ended: %s" % (self.name, self._log_tail()))
        # uvcvideo registers the capture node first and the metadata node a
        # moment later: the camera is ready when both are there.
        nodes = video_nodes(self.name)
        return nodes if all(i in nodes and os.path.exists(nodes[i]) for i in (0, 1)) else None

    def _log_tail(self):
        with open(self.log.name, "rb") as f:
            return f.read()[-2000:].decode(errors="replace")

    def unplug(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)
        if not wait_until(lambda: not video_nodes(self.name), 15.0, 0.1):
            raise AssertionError("camera %r still there after it was unplugged" % self.name)

    def close(self):
        self.unplug()
        self.log.close()


def cpu_seconds(pid):
    """The process's user and system CPU time so far, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def write_figure(line):
    if RESULTS:
        with open(os.path.join(RESULTS, "figures.txt"), "a") as f:
            f.write(line + "\n")


class UvcCameraTest(unittest.TestCase):
    def plug(self, name, formats, options=()):
        camera = UsbCamera(name, formats, options)
        self.addCleanup(camera.close)
        camera.plug()
        return camera

    def rig(self, device, **settings):
        values = {"Debug.FrameFiles": "", "videoCaptureDevicePath": device, "videoOutputDevicePath": "",
                  "Debug.ForceSendBiometry": "1", "maxNumBadFrame": "3", "feedInterval": "2"}
        values.update(settings)
        rig = service_fixture.ServiceRig(feed_script=[{"body": {"needBiometryData": 1}}], photos=[],
                                         settings=values)
        self.addCleanup(rig.stop)
        return rig

    def wait_for_face(self, rig, after=0, timeout=180.0):
        """The first feed document after the first `after` ones that carries a
        face; fails with the log's end when none comes (bounded)."""
        doc = wait_until(lambda: next((d for d in rig.feed_documents()[after:] if d.get("descriptors")), None),
                         timeout, 0.5)
        if doc is None:
            log = rig.ws.log_text()
            problems = [line for line in log.splitlines() if re.search(r"; (-\d+|[1-9]\d*); ", line)]
            self.fail("no feed document with a face: %s\nproblems:\n%s\nlog's end:\n%s" % (
                [d.get("errors") for d in rig.feed_documents()], "\n".join(problems[-40:]), log[-2500:]))
        self.assertEqual(len(doc["descriptors"]), 1)
        return doc

    def run_tool(self, rig, *args):
        env = dict(os.environ, BIOMETRYSERVICE_LOG_DIR=rig.ws.logs)
        return subprocess.run([CAPTURE_TOOL] + list(args), cwd=rig.ws.work, env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=120, check=False, universal_newlines=True)

    def test_every_kind_of_camera_gives_the_face(self):
        for name, formats, chosen in KINDS:
            with self.subTest(camera=name):
                camera = UsbCamera(name, formats)
                try:
                    device = camera.plug()
                    self.check_direct_capture(camera, device, chosen)
                finally:
                    camera.close()

    def check_direct_capture(self, camera, device, chosen):
        rig = self.rig(device)
        # The daemon finds the face and says which format it chose.
        rig.start()
        self.wait_for_face(rig)
        self.assertIn("Camera format: " + chosen, rig.ws.log_text())
        rig.daemon.stop()
        # Frames as the daemon gets them, as JPEG files whatever the camera sent.
        out = os.path.join(rig.ws.root, "frames-out")
        os.makedirs(out)
        captured = self.run_tool(rig, "2", out)
        self.assertEqual(captured.returncode, 0, captured.stdout + rig.ws.log_text()[-3000:])
        for index in range(2):
            with open(os.path.join(out, "frame_%d.jpg" % index), "rb") as f:
                self.assertEqual(f.read(2), b"\xff\xd8", "frame %d is no JPEG file" % index)
        # The list names the capture node, with what the daemon would take,
        # and leaves the metadata node out.
        listing = self.run_tool(rig, "--list")
        self.assertEqual(listing.returncode, 0, listing.stdout)
        self.assertIn(device, listing.stdout)
        self.assertIn(camera.name, listing.stdout)
        self.assertIn(chosen.split()[0], listing.stdout)
        self.assertNotRegex(listing.stdout, re.escape(camera.metadata) + r"\b")

    def test_relay_takes_yuyv_and_mjpeg_cameras(self):
        for name, formats, loopback in (("Relay YUYV", [YUYV], LOOPBACKS[0]), ("Relay MJPG", [MJPG], LOOPBACKS[1])):
            with self.subTest(camera=name):
                camera = UsbCamera(name, formats, ["--fps", "30"])
                try:
                    device = camera.plug()
                    rig = self.rig(device, videoOutputDevicePath=loopback, feedInterval="20")
                    daemon = rig.start()
                    self.wait_for_face(rig)
                    # The relay's cost at 30 frames/s: the daemon's CPU time
                    # between two feed cycles, when only the relay works.
                    before, start = cpu_seconds(daemon.proc.pid), time.monotonic()
                    time.sleep(8)
                    share = (cpu_seconds(daemon.proc.pid) - before) / (time.monotonic() - start)
                    write_figure("relay at 30 frames/s from a %s camera: %.0f %% of the guest's CPU (emulated)" %
                                 (formats[0][:4], 100 * share))
                    rig.stop()
                finally:
                    camera.close()

    def test_camera_unplugged_and_plugged_back_is_used_again(self):
        camera = self.plug("Webcam Replug", [YUYV])
        rig = self.rig(camera.device)
        rig.start()
        self.wait_for_face(rig)
        camera.unplug()
        # While it is away the cycles fail; then the same camera comes back.
        seen = len(rig.feed_documents())
        wait_until(lambda: len(rig.feed_documents()) > seen, 60.0, 0.5)
        seen = len(rig.feed_documents())
        # The daemon closed the node it lost, so the camera comes back under
        # the same path.
        lost = camera.device
        self.assertEqual(camera.plug(), lost)
        self.wait_for_face(rig, after=seen)

    def test_dark_first_frames_with_the_camera_released_between_captures(self):
        camera = self.plug("Webcam Dark", [YUYV], ["--dark-frames", "5"])
        rig = self.rig(camera.device, **{RELEASE_KEY: "on"})
        rig.start()
        self.wait_for_face(rig)
        # Between captures no file of the daemon's is the camera.
        device = os.path.realpath(camera.device)

        def camera_closed():
            try:
                return all(os.path.realpath(os.path.join(fds, fd)) != device for fd in os.listdir(fds))
            except OSError:
                return False

        fds = "/proc/%d/fd" % rig.daemon.proc.pid
        self.assertTrue(wait_until(camera_closed, 60.0, 0.2), "the daemon kept the camera open")
        # Released between captures: the next cycle opens the camera again and
        # again meets dark frames first.
        seen = len(rig.feed_documents())
        self.wait_for_face(rig, after=seen)


if __name__ == "__main__":
    unittest.main()
