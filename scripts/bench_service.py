# SPDX-License-Identifier: MIT
"""Measures the running daemon: CPU time of one capturing feed cycle and of
one idle cycle, resident memory after 100 and after 1,000 cycles, and the CPU
the daemon uses while it waits between cycles. Real binary, real peers (test
backend, mock login manager, frames from photo files). Prints one line per
figure. Run with /usr/bin/python3; bounded in time; stops what it starts."""

import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import backend_fixture  # noqa: E402
import service_fixture  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
FEED = backend_fixture.FEED_PATH


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def wait_documents(rig, count, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        n = len(rig.backend.requests(FEED))
        if n >= count:
            return n
        time.sleep(0.2)
    raise SystemExit("bench: only %d of %d documents within %d s" % (len(rig.backend.requests(FEED)), count, timeout))


class BackToBack:
    """Cycles back to back: feedInterval 1 with one second of the intervals lasting 1 ms
    (the daemon refuses intervals below one second)."""

    def __enter__(self):
        os.environ["BIOMETRYSERVICE_SECOND_MS"] = "1"

    def __exit__(self, *exc):
        os.environ.pop("BIOMETRYSERVICE_SECOND_MS", None)


def per_cycle(capturing, cycles):
    # 3,600,000 "seconds" of 1 ms: an hour, as in the idle case.
    settings = {"feedInterval": "1", "intervalConfigUpdateTimer": "3600000",
                "Debug.ForceSendBiometry": "1" if capturing else "0", "Debug.VerboseLog": "0"}
    with BackToBack(), service_fixture.ServiceRig(feed_script=[{"body": {"needBiometryData": 0}}],
                                                  settings=settings, remote={"feedInterval": 1}) as rig:
        daemon = rig.start()
        pid = daemon.proc.pid
        wait_documents(rig, 20, 120)  # warm-up: models loaded, caches filled
        start_docs, start_cpu, start_wall = len(rig.backend.requests(FEED)), cpu_seconds(pid), time.monotonic()
        wait_documents(rig, start_docs + cycles, 900)
        docs = len(rig.backend.requests(FEED)) - start_docs
        cpu = cpu_seconds(pid) - start_cpu
        wall = time.monotonic() - start_wall
        return cpu / docs, wall / docs


def memory_growth():
    # 3,600,000 "seconds" of 1 ms: an hour, as in the idle case.
    settings = {"feedInterval": "1", "intervalConfigUpdateTimer": "3600000", "Debug.ForceSendBiometry": "1",
                "Debug.VerboseLog": "0"}
    with BackToBack(), service_fixture.ServiceRig(feed_script=[{"body": {"needBiometryData": 0}}],
                                                  settings=settings, remote={"feedInterval": 1}) as rig:
        daemon = rig.start()
        wait_documents(rig, 100, 300)
        at100 = rss_kib(daemon.proc.pid)
        wait_documents(rig, 1000, 1800)
        at1000 = rss_kib(daemon.proc.pid)
        return at100, at1000


def idle_cpu(window=20.0):
    settings = {"feedInterval": "600", "intervalConfigUpdateTimer": "3600", "Debug.VerboseLog": "0"}
    with service_fixture.ServiceRig(feed_script=[{"body": {"needBiometryData": 0}}], settings=settings,
                                    remote={"feedInterval": 600}) as rig:
        daemon = rig.start()
        wait_documents(rig, 1, 120)
        time.sleep(2)
        start = cpu_seconds(daemon.proc.pid)
        time.sleep(window)
        return (cpu_seconds(daemon.proc.pid) - start) / window


def main():
    cpu, wall = per_cycle(True, 100)
    print("capturing feed cycle: %.1f ms CPU, %.1f ms wall (mean of 100, one face per frame)" % (cpu * 1e3, wall * 1e3))
    cpu, wall = per_cycle(False, 200)
    print("idle feed cycle (no capture): %.2f ms CPU, %.2f ms wall (mean of 200)" % (cpu * 1e3, wall * 1e3))
    at100, at1000 = memory_growth()
    print("resident memory: %d KiB after 100 cycles, %d KiB after 1000 (%+d KiB)" % (at100, at1000, at1000 - at100))
    print("idle daemon between cycles: %.3f %% of one core" % (idle_cpu() * 100))


if __name__ == "__main__":
    main()
