#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Accuracy table of the face driver on the frames of face_conditions.py.

usage: face_accuracy.py FRAME_DIR RESULTS.jsonl [--title TEXT] [--markdown]

RESULTS.jsonl is biometry-face's output on the frames (one JSON object per file). Per condition:
faces found (a detection whose centre lies in the face placed in the frame), false faces (any
other detection), the equal error rate over every pair of found faces from different source
photos, the lowest same-person and highest different-person cosine similarity, the median
similarity of a degraded face to the same frame's plain version, the median "rgba" and the median
time per frame. Then the false faces on the no-face set, per kind.
"""

import argparse
import base64
import json
import os
import statistics
import sys

import numpy as np


def descriptor(face):
    block = base64.b64decode(face["descriptor"])
    if len(block) != 2060 or block[:4] != b"FDSC":
        return None
    return np.frombuffer(block, dtype="<f4", offset=12, count=512).astype(np.float64)


def box(face):
    b = face["bound_box"]
    return [float(b["x"]), float(b["y"]), float(b["width"]), float(b["height"])]


def matches(found, placed):
    x, y, w, h = found
    px, py, pw, ph = placed
    cx, cy = x + w / 2, y + h / 2
    return px <= cx <= px + pw and py <= cy <= py + ph and 0.4 * pw <= w <= 2.5 * pw


def equal_error_rate(genuine, impostor):
    """The error rate at the threshold where false accepts and false rejects are closest (their
    mean there), over every threshold between observed scores."""
    if not genuine or not impostor:
        return float("nan")
    g, i = np.sort(genuine), np.sort(impostor)
    scores = np.unique(np.concatenate([g, i]))
    thresholds = np.concatenate([scores, [scores[-1] + 1e-9]])
    frr = np.searchsorted(g, thresholds, side="left") / len(g)  # genuine below the threshold
    far = 1.0 - np.searchsorted(i, thresholds, side="left") / len(i)  # impostors at or above it
    k = int(np.argmin(np.abs(far - frr)))
    return float((far[k] + frr[k]) / 2)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("frames")
    parser.add_argument("results")
    parser.add_argument("--title", default="")
    args = parser.parse_args()
    manifest = json.load(open(os.path.join(args.frames, "manifest.json")))
    results = {}
    for line in open(args.results):
        line = line.strip()
        if line:
            r = json.loads(line)
            results[os.path.relpath(r["file"], args.frames)] = r

    # Per frame: the matched face's descriptor and rgba, false detections.
    faces = {}
    for f in manifest["frames"]:
        r = results.get(f["file"])
        f["result"] = r
        if f["condition"] == "nofaces" or r is None:
            continue
        found = None
        false = 0
        for face in r.get("descriptors", []):
            if found is None and matches(box(face), f["face"]):
                found = face
            else:
                false += 1
        f["false"] = false
        if found is not None:
            faces[f["file"]] = (descriptor(found), float(found["estimations"]["rgba"]))

    if args.title:
        print(args.title)
    print("| condition | faces found | false faces | equal error rate | lowest same | highest different "
          "| to plain (median) | median rgba | ms/frame |")
    print("|---|---|---|---|---|---|---|---|---|")
    for condition in manifest["conditions"]:
        frames = [f for f in manifest["frames"] if f["condition"] == condition]
        found = [f for f in frames if f["file"] in faces and faces[f["file"]][0] is not None]
        genuine, impostor = [], []
        for a in range(len(found)):
            da = faces[found[a]["file"]][0]
            for b in range(a + 1, len(found)):
                if found[a]["source"] == found[b]["source"]:
                    continue
                s = float(np.dot(da, faces[found[b]["file"]][0]))
                (genuine if found[a]["person"] == found[b]["person"] else impostor).append(s)
        to_plain = []
        for f in found:
            plain = f["file"].replace(condition + "/", "plain/", 1)
            if condition != "plain" and plain in faces:
                to_plain.append(float(np.dot(faces[f["file"]][0], faces[plain][0])))
        rgba = [faces[f["file"]][1] for f in found]
        times = [f["result"]["elapsedMicroseconds"] / 1000 for f in frames if f["result"]]
        false = sum(f.get("false", 0) for f in frames)
        eer = equal_error_rate(genuine, impostor)
        print(f"| {condition} | {len(found)}/{len(frames)} | {false} | {100 * eer:.2f}% | "
              f"{min(genuine) if genuine else float('nan'):.3f} | "
              f"{max(impostor) if impostor else float('nan'):.3f} | "
              f"{statistics.median(to_plain) if to_plain else float('nan'):.3f} | "
              f"{statistics.median(rgba) if rgba else float('nan'):.3f} | "
              f"{statistics.median(times) if times else float('nan'):.1f} |")

    nofaces = [f for f in manifest["frames"] if f["condition"] == "nofaces"]
    kinds = sorted({f["kind"] for f in nofaces})
    print()
    print("| no-face frames | frames | false faces | frames with a false face | highest score | largest box |")
    print("|---|---|---|---|---|---|")
    total = [0, 0, 0]
    for kind in kinds:
        fs = [f for f in nofaces if f["kind"] == kind]
        dets = [d for f in fs if f["result"] for d in f["result"].get("descriptors", [])]
        with_face = sum(1 for f in fs if f["result"] and f["result"].get("descriptors"))
        top = max((float(d["detection_score"]) for d in dets), default=float("nan"))
        big = max((box(d)[2] for d in dets), default=0)
        total = [total[0] + len(fs), total[1] + len(dets), total[2] + with_face]
        print(f"| {kind} | {len(fs)} | {len(dets)} | {with_face} | {top:.3f} | {big:.0f} px |")
    print(f"| all | {total[0]} | {total[1]} | {total[2]} | | |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
