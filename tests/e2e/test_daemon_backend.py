"""The daemon's settings exchange with the real test backend over HTTPS with a
client certificate and an encrypted key: the daemon binary started against it,
and the settings update it runs (through biometry-settings, which calls the
same code as the daemon's settings job) posting the host's metadata, merging
and saving the answer. No pass phrase may reach a log file or standard output."""

import json
import os
import signal
import subprocess
import unittest
import xml.etree.ElementTree as ET

import harness
from backend_fixture import SETTINGS_PATH, Backend, Certificates

SETTINGS_TOOL = os.path.join(harness.BUILD_DIR, "biometry-settings")


class DaemonBackendTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = Certificates(pass_phrase="Pa55-phrase-e2e")

    @classmethod
    def tearDownClass(cls):
        cls.certs.cleanup()

    def setUp(self):
        self.backend = Backend(tls=True, certs=self.certs, client_ca=True, script={SETTINGS_PATH: [{"body": {
            "numLogsDay": 5, "fromBackend": "yes", "Debug.VerboseLog": "1",
            "Backend.ClientPrivateKeyPassword": self.certs.pass_phrase}}]})
        self.addCleanup(self.backend.cleanup)
        self.ws = harness.Workspace(self.settings())
        self.addCleanup(self.ws.cleanup)

    def settings(self, **changes):
        settings = {
            "Backend.Url": self.backend.url + "/",
            "Backend.isSslVerifyPeer": "0",  # the test CA is not in the system's store
            "Backend.UseClientCertificate": "1",
            "Backend.ClientCertificatePath": self.certs.path("client.crt"),
            "Backend.ClientPrivateKeyPath": self.certs.path("client.key"),
            "Backend.ClientPrivateKeyPassword": self.certs.pass_phrase,
            "Backend.ConnectTimeout": "10",
            "Backend.RequestTimeout": "20",
            "Debug.VerboseLog": "1",
            "MetaInfo.FallbackUDID": "e2e-host",
            "isSaveConfig": "1",
            "intervalConfigUpdateTimer": "1",
        }
        settings.update(changes)
        return settings

    def run_settings_update(self):
        env = dict(os.environ, BIOMETRYSERVICE_LOG_DIR=self.ws.logs)
        return subprocess.run([SETTINGS_TOOL], cwd=self.ws.work, env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=120).stdout.decode("utf-8", "replace")

    def assert_no_pass_phrase(self, *texts):
        """In the given texts and in every file the processes wrote, the
        settings file (which has to hold it) excepted."""
        everything = list(texts)
        for directory in (self.ws.work, self.ws.logs):
            for name in os.listdir(directory):
                with open(os.path.join(directory, name), encoding="utf-8", errors="replace") as f:
                    everything.append(f.read())
        stdout_file = os.path.join(self.ws.root, "stdout.txt")
        if os.path.exists(stdout_file):
            with open(stdout_file, encoding="utf-8", errors="replace") as f:
                everything.append(f.read())
        for text in everything:
            self.assertNotIn(self.certs.pass_phrase, text)

    def test_settings_update_posts_metadata_merges_and_saves(self):
        out = self.run_settings_update()
        self.assertIn("settings update: received, last send error: 0", out)

        posts = self.backend.requests(SETTINGS_PATH)
        self.assertEqual(len(posts), 1)
        self.assertEqual(posts[0]["method"], "POST")
        self.assertTrue(posts[0]["client_cert"])
        self.assertEqual(posts[0]["headers"]["Content-Type"], "application/json")
        body = json.loads(posts[0]["body"])
        self.assertEqual(body["metainfo"]["UDID"], "e2e-host")
        self.assertTrue(body["metainfo"]["version"])

        saved = {e.get("key"): e.get("value") for e in ET.parse(self.ws.settings_path).getroot()}
        self.assertEqual(saved["numLogsDay"], "5")
        self.assertEqual(saved["fromBackend"], "yes")
        self.assertNotIn("isSaveConfig", saved)
        self.assertEqual(oct(os.stat(self.ws.settings_path).st_mode & 0o777), "0o600")

        log = self.ws.log_text()
        self.assertIn("setupClientCertificate SslKeyP: '***'", log)
        self.assertIn('"Backend.ClientPrivateKeyPassword":"***"', log)
        self.assertIn("; Config; 0; Save config: ../config/App.config", log)
        self.assert_no_pass_phrase(out)

    def test_settings_update_refused_without_client_certificate(self):
        self.ws.write_settings(self.settings(**{"Backend.UseClientCertificate": "true"}))
        out = self.run_settings_update()
        self.assertIn("settings update: failed, last send error: -13", out)
        self.assertEqual(self.backend.requests(SETTINGS_PATH), [])
        self.assertTrue(self.backend.tls_errors())
        self.assertIn("; Config; -25; Error on request config form: '%s%s'" % (self.backend.url, SETTINGS_PATH),
                      self.ws.log_text())

    def test_daemon_with_https_backend_writes_no_pass_phrase(self):
        daemon = harness.Daemon(self.ws)
        self.addCleanup(daemon.stop)
        self.assertTrue(daemon.wait_for_log("Config load xml is finished."))
        daemon.signal(signal.SIGTERM)
        self.assertEqual(daemon.wait(), 1)
        self.assert_no_pass_phrase(daemon.stdout())

    def test_daemon_posts_metadata_at_start_up_merges_and_saves(self):
        daemon = harness.Daemon(self.ws)
        self.addCleanup(daemon.stop)
        posts = self.backend.wait_for_requests(SETTINGS_PATH, timeout=60)
        self.assertTrue(posts, daemon.stdout())
        self.assertTrue(posts[0]["client_cert"])
        self.assertEqual(json.loads(posts[0]["body"])["metainfo"]["UDID"], "e2e-host")
        self.assertTrue(daemon.wait_for_log("; Config; 0; Save config: ../config/App.config", timeout=60))
        saved = {e.get("key"): e.get("value") for e in ET.parse(self.ws.settings_path).getroot()}
        self.assertEqual(saved["fromBackend"], "yes")
        daemon.signal(signal.SIGTERM)
        self.assertEqual(daemon.wait(), 1)
        self.assert_no_pass_phrase(daemon.stdout())


if __name__ == "__main__":
    unittest.main()
