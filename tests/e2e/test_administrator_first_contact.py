# SPDX-License-Identifier: MIT
"""What an administrator meets first, through the real binaries: the daemon's
--help and --version and its refusal of other arguments, a settings file or a
log directory that cannot be used, the face models found from a build tree
without "faceEngine.dataPath", and a setting that has no effect."""

import os
import re
import subprocess
import tempfile
import unittest

import backend_fixture
import harness
import service_fixture
from harness import BUILD_DIR, DAEMON, SOURCE_DIR, wait_until

MODELS_SHA256 = os.path.join(SOURCE_DIR, "packaging", "models.sha256")


def run(program, args, cwd, env=None):
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run([program, *args], cwd=cwd, env=full_env, capture_output=True, text=True,
                          encoding="utf-8", errors="replace", timeout=120)


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def default_models_dir():
    """The models directory of an empty "faceEngine.dataPath", as --version reports it."""
    result = run(DAEMON, ["--version"], cwd="/")
    match = re.search(r'^models directory when "faceEngine.dataPath" is empty: (.*)$', result.stdout, re.M)
    return match.group(1) if match else None


class CommandLineTest(unittest.TestCase):
    def setUp(self):
        self.ws = harness.Workspace()
        self.addCleanup(self.ws.cleanup)
        self.env = {"BIOMETRYSERVICE_LOG_DIR": self.ws.logs}

    def test_arguments(self):
        settings = os.path.join(self.ws.root, "config", "App.config")
        cases = [
            # arguments, exit status, expected on standard output, expected on standard error
            (["--help"], 0, ["usage: biometryservice [--help | --version]",
                             # the settings file it would read from this working directory, absolute
                             "from here that is\n  %s\n" % settings,
                             "Log: %s/log_YYYY-MM-DD.txt" % self.ws.logs,
                             "systemctl start biometryservice", "journalctl -u biometryservice",
                             "biometryservice(8)"], []),
            (["-h"], 0, ["usage: biometryservice [--help | --version]"], []),
            (["--version"], 0, ["biometryservice 1.0.0\n", "face models: faceplugin-face-recognition-js@0.0.1"],
             []),
            (["--frobnicate"], 2, [], ["biometryservice: unknown argument '--frobnicate'\n",
                                       "usage: biometryservice [--help | --version]\n"]),
            (["start"], 2, [], ["unknown argument 'start'", "usage: "]),
            (["--help", "--version"], 2, [], ["takes at most one argument", "usage: "]),
            ([""], 2, [], ["unknown argument ''", "usage: "]),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                self.ws.write_settings({"Backend.Url": ""})
                result = run(DAEMON, args, cwd=self.ws.work, env=self.env)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                for text in out:
                    self.assertIn(text, result.stdout)
                for text in err:
                    self.assertIn(text, result.stderr)
                if status != 0:
                    self.assertEqual(result.stdout, "")
                # It answered without starting: nothing loaded, nothing logged.
                self.assertEqual(os.listdir(self.ws.logs), [])
                self.assertEqual(os.listdir(self.ws.work), [])

    def test_version_names_the_models_by_sha256(self):
        result = run(DAEMON, ["--version"], cwd=self.ws.work)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(MODELS_SHA256) as f:
            expected = [line.strip() for line in f if line.strip()]
        listed = [line for line in result.stdout.splitlines() if re.match(r"^[0-9a-f]{64}  \S+$", line)]
        self.assertEqual(listed, expected)
        directory = default_models_dir()
        self.assertTrue(directory, result.stdout)
        # What it says of the installed files is what sha256sum says.
        check = subprocess.run(["sha256sum", "--quiet", "-c", MODELS_SHA256], cwd=directory,
                               capture_output=True, text=True, timeout=60)
        if check.returncode == 0:
            self.assertIn("all %d files there match" % len(expected), result.stdout)
        else:
            self.assertRegex(result.stdout, r"\d of %d files there match:" % len(expected))



class StartProblemsTest(unittest.TestCase):
    """A settings file or a log directory that cannot be used: the messages name
    the absolute paths, the working directory and the log file written."""

    def test_settings_file_and_log_directory(self):
        cases = [
            # name, set-up of the workspace, log directory, settings file text expected on standard error
            ("no settings file", lambda ws: None, "logs", "No such file or directory"),
            ("settings file is a directory", lambda ws: os.makedirs(ws.settings_path), "logs",
             "not a regular file"),
            ("settings file not XML", lambda ws: write(ws.settings_path, "<appSettings"), "logs",
             "read, but not loaded (the log says why)"),
            ("log directory cannot be written", lambda ws: None, "file/logs", "No such file or directory"),
        ]
        for name, prepare, log_dir, problem in cases:
            with self.subTest(name):
                ws = harness.Workspace()
                self.addCleanup(ws.cleanup)
                prepare(ws)
                write(os.path.join(ws.root, "file"), "")
                log_dir = os.path.join(ws.root, log_dir)
                written = os.path.join(ws.logs if log_dir == ws.logs else ws.work, "log_%s.txt" % harness.today())
                result = run(DAEMON, [], cwd=ws.work, env={"BIOMETRYSERVICE_LOG_DIR": log_dir})
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stdout.splitlines()[-1],
                                 "Config file is not loaded! Shutting down. Check the log.")
                self.assertEqual(result.stderr.splitlines(), [
                    "biometryservice: settings file %s: %s" % (ws.settings_path, problem),
                    "biometryservice: (../config/App.config from the working directory %s)" % ws.work,
                    "biometryservice: log written to %s" % written,
                ])
                log = read(written)
                self.assertRegex(log, r"; Config; -2[01]; ")
                if log_dir != ws.logs:
                    line = ("; Config; 151; Log directory '%s' cannot be written (Not a directory): the log goes "
                            "to '%s' in the working directory." % (log_dir, written))
                    self.assertEqual(log.count(line), 1, log)
                    self.assertIn(line, result.stdout)

    def test_log_directory_reported_once_while_the_daemon_runs(self):
        ws = harness.Workspace({"Backend.Url": "", "Debug.VerboseLog": "1", "intervalConfigUpdateTimer": "1"})
        self.addCleanup(ws.cleanup)
        write(os.path.join(ws.root, "file"), "")
        log_dir = os.path.join(ws.root, "file", "logs")
        daemon = harness.Daemon(ws, env={"BIOMETRYSERVICE_LOG_DIR": log_dir, "BIOMETRYSERVICE_SECOND_MS": "50"})
        self.addCleanup(daemon.stop)
        log_file = os.path.join(ws.work, "log_%s.txt" % harness.today())
        # Many flushes by several components, one line.
        self.assertTrue(wait_until(lambda: os.path.exists(log_file) and read(log_file).count(
            "Can't retrieve backend url") >= 5, timeout=60), daemon.stdout()[-2000:])
        log = read(log_file)
        self.assertEqual(log.count("; 151; Log directory '%s' cannot be written" % log_dir), 1, log)

    def test_tools_name_the_settings_file(self):
        for tool, args in (("biometry-settings", []), ("biometry-capture", ["1", "/tmp"])):
            with self.subTest(tool):
                ws = harness.Workspace()
                self.addCleanup(ws.cleanup)
                result = run(os.path.join(BUILD_DIR, tool), args, cwd=ws.work,
                             env={"BIOMETRYSERVICE_LOG_DIR": ws.logs})
                self.assertEqual(result.returncode, 2)
                self.assertIn("%s: settings file %s: No such file or directory\n" % (tool, ws.settings_path),
                              result.stderr)
                self.assertIn("from the working directory %s)" % ws.work, result.stderr)
                self.assertIn("%s: log written to %s/log_%s.txt" % (tool, ws.logs, harness.today()), result.stderr)


class ModelsAndSettingsTest(unittest.TestCase):
    """The face models without "faceEngine.dataPath" (it still wins when set), and
    "videoCaptureDeviceIndex", which has no effect and says so once."""

    def rig(self, **kwargs):
        rig = service_fixture.ServiceRig(**kwargs)
        self.addCleanup(rig.stop)
        return rig

    def test_face_models_found_without_data_path(self):
        if default_models_dir() is None or not os.path.exists(os.path.join(default_models_dir(), "fr_detect.onnx")):
            self.skipTest("no face models in the default directories (scripts/setup.d/models.sh)")
        photo = service_fixture.face_photo("obama")
        empty = tempfile.mkdtemp(prefix="biometry-no-models-")
        self.addCleanup(os.rmdir, empty)
        cases = [
            # "faceEngine.dataPath", faces expected, a log line expected
            ("", 1, None),
            (empty, None, "Model file missing: %s/fr_detect.onnx" % empty),
        ]
        for data_path, faces, line in cases:
            with self.subTest(data_path=data_path):
                # The tool from the build tree, from an unrelated directory.
                args = ([] if not data_path else ["--data", data_path]) + [photo]
                result = run(os.path.join(BUILD_DIR, "biometry-face"), args, cwd=empty)
                if faces is None:
                    self.assertEqual(result.returncode, 2)
                    self.assertIn(line, result.stderr)
                else:
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertIn('"detectionsCount":%d' % faces, result.stdout)
                # The daemon, with the same setting.
                rig = self.rig(feed_script=[{"body": {"needBiometryData": 1}}],
                               settings={"Debug.ForceSendBiometry": "1", "faceEngine.dataPath": data_path})
                rig.start()
                docs = wait_until(lambda: rig.feed_documents())
                self.assertTrue(docs, rig.ws.log_text()[-3000:])
                if faces is None:
                    self.assertNotIn("descriptors", docs[0])
                    self.assertIn(line, rig.ws.log_text())
                else:
                    self.assertEqual(len(docs[0]["descriptors"]), faces, rig.ws.log_text()[-3000:])
                rig.stop()

    def test_video_capture_device_index_has_no_effect_and_says_so_once(self):
        line = ("; Config; 0; Setting 'videoCaptureDeviceIndex' has no effect: the camera is the device file "
                "'videoCaptureDevicePath' names.")
        cases = [
            # settings file, settings answer, information lines expected
            ({"videoCaptureDeviceIndex": "0"}, {}, 1),
            ({}, {"videoCaptureDeviceIndex": "2"}, 1),
            ({"videoCaptureDeviceIndex": "1"}, {"videoCaptureDeviceIndex": "2"}, 1),
            ({}, {}, 0),
            ({"videoCaptureDeviceIndex": "0", "Debug.VerboseLog": "0"}, {}, 0),
        ]
        for settings, remote, count in cases:
            with self.subTest(settings=settings, remote=remote):
                settings = dict(settings, intervalConfigUpdateTimer="1")
                rig = self.rig(feed_script=[{"body": {"needBiometryData": 0}}], settings=settings, remote=remote)
                daemon = rig.start()
                # Several settings cycles, each with the answer's keys.
                self.assertTrue(wait_until(
                    lambda: len(rig.backend.requests(backend_fixture.SETTINGS_PATH)) >= 3, timeout=60),
                    daemon.stdout()[-2000:])
                self.assertEqual(rig.ws.log_text().count(line), count, rig.ws.log_text()[-3000:])
                self.assertNotIn("Unknown setting 'videoCaptureDeviceIndex'", rig.ws.log_text())
                rig.stop()


if __name__ == "__main__":
    unittest.main()
