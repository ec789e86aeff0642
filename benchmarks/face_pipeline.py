# SPDX-License-Identifier: MIT
# The face models run through a straightforward Python/OpenCV pipeline, for comparison with the driver.
"""Usage: face_pipeline.py MODELS_DIR RUNS FRAME...

Prints one JSON line per frame: the median and the spread of the wall and CPU
time of one complete pass (decode, detection, landmarks, alignment, descriptor,
liveness) over RUNS passes, on one thread, plus what it found.
"""
import json
import statistics
import sys
import time

import cv2
import numpy as np

REFERENCE = np.array([[38.2946, 51.6963], [73.5318, 51.5014], [56.0252, 71.7366],
                      [41.5493, 92.3655], [70.7299, 92.2041]], dtype=np.float64)


def similarity(src, dst):
    """Least-squares rotation, scale and shift taking src onto dst (2x3 matrix)."""
    ms, md = src.mean(axis=0), dst.mean(axis=0)
    s, d = src - ms, dst - md
    norm = (s ** 2).sum()
    a = (s[:, 0] * d[:, 0] + s[:, 1] * d[:, 1]).sum() / norm
    b = (s[:, 0] * d[:, 1] - s[:, 1] * d[:, 0]).sum() / norm
    return np.array([[a, -b, md[0] - a * ms[0] + b * ms[1]],
                     [b, a, md[1] - b * ms[0] - a * ms[1]]])


class Pipeline:
    def __init__(self, models):
        self.detect = cv2.dnn.readNetFromONNX(models + "/fr_detect.onnx")
        self.landmark = cv2.dnn.readNetFromONNX(models + "/fr_landmark.onnx")
        self.feature = cv2.dnn.readNetFromONNX(models + "/fr_feature.onnx")
        self.liveness = cv2.dnn.readNetFromONNX(models + "/fr_liveness.onnx")

    def run(self, data):
        img = cv2.imdecode(np.frombuffer(data, np.uint8), cv2.IMREAD_COLOR)
        h, w = img.shape[:2]
        self.detect.setInput(cv2.dnn.blobFromImage(img, 1 / 128, (320, 240), (127, 127, 127), swapRB=True))
        boxes, scores = self.detect.forward(["boxes", "scores"])
        boxes, scores = boxes.reshape(-1, 4), scores.reshape(-1, 2)[:, 1]
        keep = scores > 0.7
        boxes, scores = boxes[keep] * [w, h, w, h], scores[keep]
        rects = [[float(x1), float(y1), float(x2 - x1), float(y2 - y1)] for x1, y1, x2, y2 in boxes]
        faces = []
        for i in cv2.dnn.NMSBoxes(rects, scores.tolist(), 0.7, 0.3)[:10]:
            x1, y1, x2, y2 = np.clip(np.round(boxes[i]), 0, [w, h, w, h]).astype(int)
            crop = cv2.cvtColor(img[y1:y2, x1:x2], cv2.COLOR_BGR2GRAY)
            self.landmark.setInput(cv2.dnn.blobFromImage(crop, 1 / 256, (64, 64)))
            pts = self.landmark.forward().reshape(68, 2) * [x2 - x1, y2 - y1] + [x1, y1]
            five = np.array([pts[[37, 38, 40, 41]].mean(0), pts[[43, 44, 46, 47]].mean(0), pts[30],
                             pts[[48, 60]].mean(0), pts[[54, 64]].mean(0)])
            aligned = cv2.warpAffine(img, similarity(five, REFERENCE), (112, 112))
            self.feature.setInput(cv2.dnn.blobFromImage(aligned, 1 / 128, (112, 112), (127, 127, 127), swapRB=True))
            descriptor = self.feature.forward().flatten()
            descriptor /= np.linalg.norm(descriptor)
            bw, bh = x2 - x1, y2 - y1
            cw, ch = min(w, round(bw * 2.7)), min(h, round(bh * 2.7))
            cx = int(min(max(round(x1 + bw / 2 - cw / 2), 0), w - cw))
            cy = int(min(max(round(y1 + bh / 2 - ch / 2), 0), h - ch))
            self.liveness.setInput(cv2.dnn.blobFromImage(img[cy:cy + ch, cx:cx + cw], 1.0, (128, 128)))
            logits = self.liveness.forward().flatten()
            live = np.exp(logits - logits.max())
            faces.append({"box": [int(x1), int(y1), int(bw), int(bh)], "score": float(scores[i]),
                          "rgba": float(live[0] / live.sum()), "descriptor": descriptor})
        return faces


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    cv2.setNumThreads(1)
    pipeline = Pipeline(sys.argv[1])
    runs = int(sys.argv[2])
    for path in sys.argv[3:]:
        with open(path, "rb") as f:
            data = f.read()
        faces = pipeline.run(data)  # warm-up: first passes allocate the networks' buffers
        wall, cpu = [], []
        for _ in range(runs):
            w0, c0 = time.perf_counter(), time.process_time()
            pipeline.run(data)
            wall.append((time.perf_counter() - w0) * 1000)
            cpu.append((time.process_time() - c0) * 1000)
        print(json.dumps({"frame": path, "faces": len(faces),
                          "boxes": [f["box"] for f in faces], "rgba": [round(f["rgba"], 3) for f in faces],
                          "wall_ms_median": statistics.median(wall), "cpu_ms_median": statistics.median(cpu),
                          "runs": runs}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
