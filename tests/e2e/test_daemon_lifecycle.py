"""The daemon binary's start and end: no settings file, SIGTERM/SIGINT, SIGSEGV."""

import os
import re
import signal
import unittest

import harness


class DaemonLifecycleTest(unittest.TestCase):
    def setUp(self):
        self.ws = harness.Workspace()
        self.addCleanup(self.ws.cleanup)

    def start(self):
        daemon = harness.Daemon(self.ws)
        self.addCleanup(daemon.stop)
        return daemon

    def test_without_settings_file_prints_message_and_exits_0(self):
        daemon = self.start()
        self.assertEqual(daemon.wait(), 0)
        lines = daemon.stdout().splitlines()
        self.assertEqual(lines[-1], "Config file is not loaded! Shutting down. Check the log.")
        self.assertRegex(self.ws.log_text(), r"; Config; -20; Error occurred while loading config. Error: XML_ERROR_FILE_NOT_FOUND")

    def test_unconvertible_integer_is_a_failed_load(self):
        self.ws.write_settings({"numLogsDay": "seven"})
        daemon = self.start()
        self.assertEqual(daemon.wait(), 0)
        self.assertIn("Config file is not loaded!", daemon.stdout())
        self.assertIn("; Config; -29; ", self.ws.log_text())

    def test_terminating_signals_log_warning_100_and_exit_1(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig):
                ws = harness.Workspace({"Backend.Url": "", "Debug.VerboseLog": "1",
                                        "intervalConfigUpdateTimer": "1"})
                self.addCleanup(ws.cleanup)
                daemon = harness.Daemon(ws)
                self.addCleanup(daemon.stop)
                self.assertTrue(daemon.wait_for_log("Config load xml is finished."))
                daemon.signal(sig)
                self.assertEqual(daemon.wait(), 1)
                self.assertRegex(ws.log_text(),
                                 r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d[+-]\d{4}; Config; 100; Resive signal N: %d\n" % sig)

    def test_sigsegv_writes_backtrace_file_and_exits_1(self):
        self.ws.write_settings({"Backend.Url": ""})
        daemon = self.start()
        self.assertTrue(daemon.wait_for_log("Try keep LatestTxtFiles"))
        daemon.signal(signal.SIGSEGV)
        self.assertEqual(daemon.wait(), 1)
        self.assertIn("Resive SIGSEGV. Shutting down. Check the log. sig num11\n", daemon.stdout())
        crash = os.path.join(self.ws.work, "log__SIGSEGV.txt")
        self.assertTrue(os.path.exists(crash))
        self.assertGreater(os.path.getsize(crash), 0)
        self.assertEqual(os.stat(crash).st_mode & 0o777, 0o600, "the backtrace may quote settings")


if __name__ == "__main__":
    unittest.main()
