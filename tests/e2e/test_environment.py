"""The daemon runs with its own environment, not its caller's (sudo -E keeps
a user's): no program found through the caller's PATH, no GStreamer plugin
from the caller's HOME, XDG or GST_* folders. The D-Bus addresses are kept.
The tools, run as root like the daemon, start from the same environment."""

import os
import shutil
import subprocess
import tempfile
import unittest

import harness
from service_fixture import ServiceRig

PROBE = os.path.join(harness.BUILD_DIR, "tests", "environment_probe")
SETTINGS_TOOL = os.path.join(harness.BUILD_DIR, "biometry-settings")

# A library that leaves a file named "loaded" beside itself when it is loaded:
# as a GStreamer plugin, when the registry scans its folder.
MARKER_PLUGIN = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

__attribute__((constructor)) static void loaded(void)
{
    Dl_info info;
    if (!dladdr((void*)loaded, &info) || info.dli_fname == NULL || strlen(info.dli_fname) > 4000)
        return;
    char path[4096];
    strcpy(path, info.dli_fname);
    char* slash = strrchr(path, '/');
    if (slash == NULL)
        return;
    strcpy(slash + 1, "loaded");
    int fd = open(path, O_WRONLY | O_CREAT, 0644);
    if (fd >= 0)
        close(fd);
}
"""


def executable(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)


class CallersEnvironmentTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="biometry-env-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.home = os.path.join(self.scratch, "home")
        self.bin = os.path.join(self.scratch, "bin")
        self.ran = os.path.join(self.scratch, "ran")
        os.makedirs(self.bin)
        # Programs a caller's PATH would choose: each leaves a mark.
        for name in ("sudo", "notify-send", "ps", "sh"):
            executable(os.path.join(self.bin, name), "#!/bin/sh\necho %s >> %s\n" % (name, self.ran))
        # GStreamer plugin folders a caller's environment names.
        self.plugin_dirs = {
            "HOME": os.path.join(self.home, ".local", "share", "gstreamer-1.0", "plugins"),
            "XDG_DATA_HOME": os.path.join(self.scratch, "xdg-data", "gstreamer-1.0", "plugins"),
            "GST_PLUGIN_PATH": os.path.join(self.scratch, "gst-plugin-path"),
        }
        source = os.path.join(self.scratch, "marker.c")
        with open(source, "w") as f:
            f.write(MARKER_PLUGIN)
        library = os.path.join(self.scratch, "libgstmarker.so")
        subprocess.run(["cc", "-shared", "-fPIC", "-o", library, source], check=True, timeout=60)
        for folder in self.plugin_dirs.values():
            os.makedirs(folder)
            shutil.copy(library, os.path.join(folder, "libgstmarker.so"))
        self.callers = {
            "PATH": self.bin + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": self.home,
            "XDG_DATA_HOME": os.path.join(self.scratch, "xdg-data"),
            "XDG_CONFIG_HOME": os.path.join(self.scratch, "xdg-config"),
            "GST_PLUGIN_PATH": self.plugin_dirs["GST_PLUGIN_PATH"],
            "GST_PLUGIN_PATH_1_0": self.plugin_dirs["GST_PLUGIN_PATH"],
            "GST_REGISTRY": os.path.join(self.scratch, "registry.bin"),
            "GIO_MODULE_DIR": self.scratch,
            "LD_LIBRARY_PATH": os.path.join(self.scratch, "no-libraries"),
        }

    def loaded_from(self):
        return sorted(name for name, folder in self.plugin_dirs.items()
                      if os.path.exists(os.path.join(folder, "loaded")))

    def test_gstreamer_loads_no_plugin_from_the_callers_folders(self):
        work = os.path.join(self.scratch, "work")
        os.makedirs(work, mode=0o700)

        def probe(mode, env):
            result = subprocess.run([PROBE, mode], cwd=work, env=env, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, timeout=300)
            self.assertEqual(result.returncode, 0, result.stdout.decode(errors="replace"))
            for folder in self.plugin_dirs.values():
                if os.path.exists(os.path.join(folder, "loaded")):
                    os.remove(os.path.join(folder, "loaded"))
                    yield folder
            return

        env = dict(os.environ, **self.callers)
        # References: with the caller's environment GStreamer runs the planted
        # code (from XDG_DATA_HOME, or from HOME when that is not set).
        self.assertEqual(sorted(probe("caller", env)),
                         sorted([self.plugin_dirs["XDG_DATA_HOME"], self.plugin_dirs["GST_PLUGIN_PATH"]]))
        without_xdg = {k: v for k, v in env.items() if k != "XDG_DATA_HOME"}
        without_xdg["GST_REGISTRY"] = os.path.join(self.scratch, "registry-2.bin")  # a plugin is scanned once
        self.assertIn(self.plugin_dirs["HOME"], list(probe("caller", without_xdg)))

        self.assertEqual(list(probe("own", env)), [])
        result = subprocess.run([PROBE, "own"], cwd=work, env=env, stdout=subprocess.PIPE, timeout=300)
        self.assertIn("HOME=" + work + "\n", result.stdout.decode(errors="replace"))
        self.assertEqual(self.loaded_from(), [])
        # The registry is the daemon's own, in its working directory.
        self.assertTrue(os.path.isdir(os.path.join(work, ".cache", "gstreamer-1.0")))

    def test_daemon_runs_no_program_from_the_callers_path_and_says_what_it_dropped(self):
        rig = ServiceRig(feed_script=[{"body": {"needBiometryData": 0, "message": "hello"}}])
        self.addCleanup(rig.stop)
        # The D-Bus address (the private system bus) is kept: the session is found.
        rig.daemon = harness.Daemon(rig.ws, env=dict(rig.session.env(), **self.callers))
        self.assertTrue(rig.daemon.wait_for_log("; D-Bus; 0; Send notifiy", timeout=90),
                        rig.ws.log_text()[-3000:])
        self.assertFalse(os.path.exists(self.ran), "ran from the caller's PATH: " + (
            open(self.ran).read() if os.path.exists(self.ran) else ""))
        docs = rig.feed_documents()
        self.assertTrue(docs)
        self.assertEqual(docs[-1]["metainfo"]["UDID"], "e2e-workstation")

        log = rig.ws.log_text()
        line = next((l for l in log.split("\n") if "; Config; 0; Environment: " in l), None)
        self.assertIsNotNone(line, log[-3000:])
        self.assertIn("Environment: PATH /usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin, HOME "
                      + rig.ws.work + "; not taken from the caller:", line)
        dropped = line.split("not taken from the caller:")[1].split()
        for name in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "GST_PLUGIN_PATH", "GST_PLUGIN_PATH_1_0",
                     "GST_REGISTRY", "GIO_MODULE_DIR", "LD_LIBRARY_PATH"):
            self.assertIn(name, dropped)
        for name in ("DBUS_SYSTEM_BUS_ADDRESS", "BIOMETRYSERVICE_LOG_DIR", "PATH", "HOME"):
            self.assertNotIn(name, dropped)
        self.assertNotIn(self.scratch, line)  # names only, never values

    def test_settings_tool_takes_the_daemons_environment_not_the_callers(self):
        ws = harness.Workspace({"Debug.VerboseLog": "1"})  # no backend: the update itself fails
        self.addCleanup(ws.cleanup)
        env = dict(os.environ, BIOMETRYSERVICE_LOG_DIR=ws.logs, **self.callers)
        result = subprocess.run([SETTINGS_TOOL], cwd=ws.work, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, timeout=120)
        output = result.stdout.decode(errors="replace")
        self.assertIn("settings update: failed", output)
        self.assertFalse(os.path.exists(self.ran))
        line = next((l for l in ws.log_text().split("\n") if "; Config; 0; Environment: " in l), None)
        self.assertIsNotNone(line, ws.log_text()[-3000:] + output)
        self.assertIn("Environment: PATH /usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin, HOME "
                      + ws.work + "; not taken from the caller:", line)
        dropped = line.split("not taken from the caller:")[1].split()
        for name in ("XDG_DATA_HOME", "GST_PLUGIN_PATH", "GIO_MODULE_DIR", "LD_LIBRARY_PATH"):
            self.assertIn(name, dropped)
        self.assertNotIn("BIOMETRYSERVICE_LOG_DIR", dropped)


if __name__ == "__main__":
    unittest.main()
