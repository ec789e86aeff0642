"""Files the daemon and its tools create for themselves, the crash backtrace
and biometry-capture's frames: 0600, and never written through a link that
someone planted at the name (a world-writable /tmp, a shared folder)."""

import os
import signal
import subprocess
import unittest

import harness

TOOL = os.path.join(harness.BUILD_DIR, "biometry-capture")
SECRET = b"root's own, 0600\n"


class PrivateFilesTest(unittest.TestCase):
    def setUp(self):
        self.ws = harness.Workspace()
        self.addCleanup(self.ws.cleanup)
        # What a planted link points at: a file only its owner may read.
        self.victim = os.path.join(self.ws.root, "victim")
        with open(self.victim, "wb") as f:
            f.write(SECRET)
        os.chmod(self.victim, 0o600)

    def assertVictimUntouched(self):
        with open(self.victim, "rb") as f:
            self.assertEqual(f.read(), SECRET)
        self.assertEqual(os.stat(self.victim).st_mode & 0o777, 0o600)

    def crash(self):
        for name in os.listdir(self.ws.logs):  # the start is waited for in a fresh log
            os.remove(os.path.join(self.ws.logs, name))
        daemon = harness.Daemon(self.ws)
        self.addCleanup(daemon.stop)
        self.assertTrue(daemon.wait_for_log("Try keep LatestTxtFiles"))
        daemon.signal(signal.SIGSEGV)
        self.assertEqual(daemon.wait(), 1)
        return daemon.stdout()

    def test_crash_file_is_not_written_through_a_planted_link(self):
        self.ws.write_settings({"Backend.Url": ""})
        crash = os.path.join(self.ws.work, "log__SIGSEGV.txt")
        os.symlink(self.victim, crash)
        output = self.crash()
        self.assertIn("Failed to open file on writing!: Too many levels of symbolic links\n", output)
        self.assertVictimUntouched()
        self.assertTrue(os.path.islink(crash))

        # Without the link: the backtrace, owner-only, also over an older, wider file.
        os.remove(crash)
        with open(crash, "w") as f:
            f.write("an older backtrace that was much longer\n" * 20)
        os.chmod(crash, 0o644)
        self.crash()
        self.assertEqual(os.stat(crash).st_mode & 0o777, 0o600)
        with open(crash) as f:
            self.assertNotIn("an older backtrace", f.read())

    def test_frames_are_owner_only_and_a_planted_link_is_refused(self):
        self.ws.write_settings({"Debug.FrameFiles": os.path.join(harness.FACES_DIR, "obama"),
                                "videoCaptureDevicePath": "/dev/video-absent"})
        out = os.path.join(self.ws.root, "frames")
        os.makedirs(out)
        os.chmod(out, 0o1777)  # as /tmp
        os.symlink(self.victim, os.path.join(out, "frame_1.jpg"))
        env = dict(os.environ, BIOMETRYSERVICE_LOG_DIR=self.ws.logs)
        old_umask = os.umask(0)  # the caller's umask does not widen them
        try:
            result = subprocess.run([TOOL, "3", out], cwd=self.ws.work, env=env, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, timeout=120)
        finally:
            os.umask(old_umask)
        output = result.stdout.decode("utf-8", "replace")
        self.assertEqual(result.returncode, 1, output)
        self.assertIn("frame 1: ", output)
        self.assertIn("cannot be written to " + os.path.join(out, "frame_1.jpg"), output)
        self.assertVictimUntouched()
        for i in (0, 2):
            path = os.path.join(out, "frame_%d.jpg" % i)
            self.assertIn(" bytes -> " + path, output)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o600, path)


if __name__ == "__main__":
    unittest.main()
