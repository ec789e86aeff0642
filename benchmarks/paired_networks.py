#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Times the driver's networks and ONNX Runtime's in alternating slices.

Usage: paired_networks.py SLICES SLICE_MS DRIVER_OUT ORT_OUT -- DRIVER_CMD... -- ORT_CMD...

DRIVER_CMD is network_bench with --serve; its frame lines are written to
DRIVER_OUT, which ORT_CMD (ort_networks.js with --serve) must read as its
manifest. Both stay up, pinned wherever their commands pin them; for each
frame and each network the two then take turns, SLICES times, the one that
goes first swapping every slice; each turn is as many passes as the driver
takes about SLICE_MS milliseconds for (at least three), so a small network
is timed as long as a large one. While one runs, the other
waits on its input and takes no processor time, so a burst of load from
another process on a shared machine falls on both sides of a comparison
instead of on whichever happened to run then. The whole frame (driver only)
is timed in the same slices. DRIVER_OUT and ORT_OUT then hold the lines the
two programs print without --serve, each figure the median of every pass.
"""
import json
import statistics
import subprocess
import sys


def start(cmd):
    return subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)


def read_until_ready(proc, name):
    lines = []
    for line in proc.stdout:
        if line.strip() == "ready":
            return lines
        lines.append(line)
    sys.exit(f"{name} ended before it was ready (exit {proc.wait()})")


def passes(proc, name, frame, network, count):
    proc.stdin.write(f"{frame} {network} {count}\n")
    proc.stdin.flush()
    reply = proc.stdout.readline()
    if not reply:
        sys.exit(f"{name} ended during a request (exit {proc.wait()})")
    return [float(t) for t in reply.split()]


def main():
    args = sys.argv[1:]
    if args.count("--") != 2 or args.index("--") != 4:
        sys.exit(__doc__)
    slices, slice_ms = int(args[0]), float(args[1])
    driver_out, ort_out = args[2], args[3]
    second = args.index("--", 5)
    driver_cmd, ort_cmd = args[5:second], args[second + 1:]

    driver = start(driver_cmd)
    frames = [json.loads(line) for line in read_until_ready(driver, "network_bench")]
    with open(driver_out, "w") as out:
        out.writelines(json.dumps(f) + "\n" for f in frames)
    ort = start(ort_cmd)
    read_until_ready(ort, "ort_networks.js")

    med = statistics.median
    ort_lines = []
    for f, frame in enumerate(frames):
        nets = range(len(frame["networks"]))
        driver_times = {n: [] for n in [-1, *nets]}
        ort_times = {n: [] for n in nets}
        counts = {n: max(3, round(slice_ms / min(passes(driver, "driver", f, n, 3)))) for n in [-1, *nets]}
        for s in range(slices):
            for n in [-1, *nets]:
                sides = [("driver", driver, driver_times)]
                if n >= 0:
                    sides.append(("ort", ort, ort_times))
                if s % 2:
                    sides.reverse()
                for name, proc, times in sides:
                    times[n] += passes(proc, name, f, n, counts[n])
        frame["driver_frame_ms"] = med(driver_times[-1])
        for n in nets:
            frame["networks"][n]["driver_ms"] = med(driver_times[n])
        ort_lines.append({"frame": frame["frame"],
                          "networks": [{"model": frame["networks"][n]["model"], "ort_ms": med(ort_times[n])}
                                       for n in nets]})
    for proc in (driver, ort):
        proc.stdin.close()
    failed = [proc.wait() for proc in (driver, ort)]
    if any(failed):
        sys.exit(f"exit codes {failed}")
    with open(driver_out, "w") as out:
        out.writelines(json.dumps(f) + "\n" for f in frames)
    with open(ort_out, "w") as out:
        out.writelines(json.dumps(o) + "\n" for o in ort_lines)


if __name__ == "__main__":
    main()
