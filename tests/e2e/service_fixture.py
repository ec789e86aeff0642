# SPDX-License-Identifier: MIT
"""The whole system on one machine for the end-to-end tests and the demo: the
test backend, a private system bus with the login manager mock, camera-sized
JPEG frames made from the test photos, and the real daemon in a scratch
working directory. Everything started here is stopped here, by PID."""

import ctypes
import glob
import json
import os
import shutil
import struct
import subprocess
import tempfile

import backend_fixture
import dbus_fixture
import harness

MODELS_DIR = os.environ.get("BIOMETRY_MODELS_DIR", "/usr/local/share/biometryservice/models")
SESSION_ID = "2"
USER_ID = 1000
USER_NAME = "alice"


def make_frames(directory, photos, size=(640, 480)):
    """Re-encodes photos as letterboxed camera-sized JPEG frames (a camera
    never delivers other sizes), named so that they sort in the given order."""
    os.makedirs(directory, exist_ok=True)
    width, height = size
    for index, photo in enumerate(photos):
        target = os.path.join(directory, "frame_%03d.jpg" % index)
        if photo in ("blank", "bars"):
            pattern = "black" if photo == "blank" else "smpte"
            source = ["videotestsrc", "num-buffers=1", "pattern=" + pattern]
        else:
            source = ["filesrc", "location=" + photo, "!", "decodebin"]
        subprocess.run(["gst-launch-1.0", "-q"] + source + [
            "!", "videoconvert", "!", "videoscale", "add-borders=true", "!",
            "video/x-raw,width=%d,height=%d,pixel-aspect-ratio=1/1" % (width, height), "!",
            "jpegenc", "quality=90", "!", "filesink", "location=" + target],
            check=True, timeout=60, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return directory


class FileAccessWatch:
    """Every open or read of a file in one directory from now on (inotify),
    by any process: proof that a camera stand-in was or was not touched."""

    IN_ACCESS = 0x1
    IN_OPEN = 0x20

    def __init__(self, directory):
        self._libc = ctypes.CDLL(None, use_errno=True)
        self.fd = self._libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1 failed")
        if self._libc.inotify_add_watch(self.fd, directory.encode(), self.IN_ACCESS | self.IN_OPEN) < 0:
            os.close(self.fd)
            raise OSError(ctypes.get_errno(), "inotify_add_watch failed on " + directory)
        self.seen = []

    def files(self):
        """Names of the files opened or read so far (the directory itself left out)."""
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                break
            offset = 0
            while offset + 16 <= len(data):
                _, _, _, length = struct.unpack_from("iIII", data, offset)
                name = data[offset + 16:offset + 16 + length].split(b"\0", 1)[0].decode()
                if name:
                    self.seen.append(name)
                offset += 16 + length
        return list(self.seen)

    def close(self):
        if self.fd >= 0:
            os.close(self.fd)
            self.fd = -1


def face_photo(person, index=1):
    matches = sorted(glob.glob(os.path.join(harness.FACES_DIR, person, "%s_%d.*" % (person, index))))
    return matches[0] if matches else None


class ServiceRig:
    """Backend + login manager mock + frames + daemon.

    feed_script: scripted answers of the feed service (list), or None for the
    presence mode; settings: extra settings of App.config; remote: the
    settings service's answer (dict) or None; photos: frame sources."""

    def __init__(self, feed_script=None, settings=None, remote=None, photos=None, logged_in=True,
                 locked=False, backend_up=True):
        self.ws = harness.Workspace()
        self.backend = None
        self.session = None
        self.daemon = None
        try:
            self.frames = make_frames(os.path.join(self.ws.root, "frames"),
                                      photos if photos is not None else [face_photo("obama")])
            if backend_up:
                script = {backend_fixture.SETTINGS_PATH: [{"body": remote if remote is not None else {}}]}
                if feed_script is not None:
                    script[backend_fixture.FEED_PATH] = feed_script
                self.backend = backend_fixture.Backend(script=script, presence=feed_script is None)
                url = self.backend.url
            else:
                url = "http://127.0.0.1:%d" % _closed_port()
            self.session = dbus_fixture.SessionControl()
            if logged_in:
                self.session.logind.add_session(SESSION_ID, USER_ID, USER_NAME, active=True)
                if locked:
                    self.session.logind.set_session(SESSION_ID, locked_hint=True)
            base = {
                "Backend.Url": url,
                "Debug.VerboseLog": "1",
                "Debug.FrameFiles": self.frames,
                "faceEngine.dataPath": MODELS_DIR,
                "MetaInfo.FallbackUDID": "e2e-workstation",
                "feedInterval": "1",
                "intervalConfigUpdateTimer": "2",
                "intervalConfigUpdateTimerOnErr": "1",
                "maxNumBadFrame": "3",
                "Backend.ConnectTimeout": "5",
                "Backend.RequestTimeout": "10",
                "UnlockByFace.startTimeout": "200",
                "UnlockByFace.frameTime": "300",
            }
            base.update(settings or {})
            self.ws.write_settings(base)
        except Exception:
            self.stop()
            raise

    def start(self):
        self.daemon = harness.Daemon(self.ws, env=self.session.env())
        return self.daemon

    def feed_documents(self):
        """The feed documents the backend received, parsed, oldest first."""
        if self.backend is None:
            return []
        return [json.loads(r["body"]) for r in self.backend.requests(backend_fixture.FEED_PATH)]

    def stop(self):
        for part in ("daemon", "session", "backend"):
            thing = getattr(self, part, None)
            if thing is not None:
                try:
                    thing.stop()
                except Exception:
                    pass
        self.ws.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def _closed_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port
