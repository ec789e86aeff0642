#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Camera-like test frames made from portrait photos, degraded the way desk webcams degrade them.

usage: face_conditions.py OUTPUT_DIR [--variants N] [--photos DIR]... [--boxes FILE]

Writes OUTPUT_DIR/<condition>/<photo>_<variant>.jpg, 640x480, and OUTPUT_DIR/manifest.json that
lists every frame with its condition, person, source photo and the face box it holds (none for
the no-face set). Every frame comes from fixed seeds: the same photos give the same bytes.

Conditions (face 120-160 px wide unless said otherwise):
  plain      the portrait on a plain background
  lowlight   15-25 % of the light (gamma 1.2, partly made up by gain), sensor noise of sigma 6-10
  roll       turned in the image plane by 20-30 degrees, either way
  backlight  the person deep in shadow against a bright window, a little fog from its light
  motion     linear motion blur of 7-9 px in any direction
  defocus    a disc blur of 7-9 px across
  jpeg       JPEG quality 20-30
  grey       one grey channel, as an infrared camera gives it (a grey JPEG)
  small      face 60-70 px wide
No-face set (nofaces/): coarse blob noise, textures (wood, brick, weave, marble), gradients,
the portraits with the face painted out, people as small blurred figures in the background, and
textures and noise in low light.

The face boxes of the photos come from --boxes (a JSON object: photo file name to [x, y, w, h]),
by default face_conditions_boxes.json beside this script.
"""

import argparse
import json
import math
import os
import sys

import cv2
import numpy as np

FRAME_W, FRAME_H = 640, 480

# Photos of one picture (sizes, crops, format copies of another) share a source: a pair of them is
# not a pair of two photos of one person.
SOURCES = {
    "obama_240p.jpg": "obama_720p",
    "obama_480p.jpg": "obama_720p",
    "obama_1080p.jpg": "obama_720p",
    "obama_2_rgba32.png": "obama_2",
    "obama_partial_1.jpg": "obama_1",
    "obama_partial_2.jpg": "obama_1",
}
# Copies that add nothing but weight to one picture.
SKIPPED = {"obama_240p.jpg", "obama_480p.jpg", "obama_1080p.jpg", "obama_2_rgba32.png"}

CONDITIONS = ["plain", "lowlight", "roll", "backlight", "motion", "defocus", "jpeg", "grey", "small"]


def source_of(name):
    return SOURCES.get(name, os.path.splitext(name)[0])


def find_photos(dirs):
    """(person, path) of every single-person photo; the first directory holding a name wins."""
    seen, photos = set(), []
    for d in dirs:
        if not os.path.isdir(d):
            continue
        entries = sorted(os.listdir(d))
        # A directory of person folders, or a flat directory of one person's photos (demo faces).
        folders = [e for e in entries if os.path.isdir(os.path.join(d, e)) and e != "groups"]
        items = []
        if folders:
            for person in folders:
                for f in sorted(os.listdir(os.path.join(d, person))):
                    items.append((person, os.path.join(d, person, f)))
        else:
            for f in entries:
                if f.lower().endswith((".jpg", ".png")):
                    items.append((f.rsplit("_", 1)[0], os.path.join(d, f)))
        for person, path in items:
            name = os.path.basename(path)
            if name in seen or name in SKIPPED or not name.lower().endswith((".jpg", ".png")):
                continue
            seen.add(name)
            photos.append((person, path))
    return photos


def place(photo, box, face_width, centre, angle, background):
    """The photo scaled so that the face box is face_width wide, its centre at centre, turned by
    angle degrees (counter-clockwise); returns the frame and the face's box in it."""
    x, y, w, h = box
    s = face_width / w
    cx, cy = x + w / 2.0, y + h / 2.0
    m = cv2.getRotationMatrix2D((cx, cy), angle, s)
    m[0, 2] += centre[0] - cx
    m[1, 2] += centre[1] - cy
    interp = cv2.INTER_AREA if s < 1 else cv2.INTER_LINEAR
    frame = cv2.warpAffine(photo, m, (FRAME_W, FRAME_H), flags=interp, borderMode=cv2.BORDER_CONSTANT,
                           borderValue=tuple(int(v) for v in background))
    fw, fh = w * s, h * s
    return frame, [centre[0] - fw / 2, centre[1] - fh / 2, fw, fh]


def low_light(frame, rng):
    """15-25 % of the light, coded with a gamma of 1.2 and lifted part of the way back by the
    camera's gain (to 27-38 % of the levels), then the sensor noise the gain brings, mostly in
    luminance."""
    level = rng.uniform(0.15, 0.25)
    sigma = rng.uniform(6, 10)
    dim = 255.0 * np.power(frame.astype(np.float32) / 255.0, 1.2) * level ** 0.7
    luma = rng.normal(0, sigma * 0.85, frame.shape[:2]).astype(np.float32)[:, :, None]
    chroma = rng.normal(0, sigma * 0.5, frame.shape).astype(np.float32)
    return np.clip(dim + luma + chroma, 0, 255).astype(np.uint8)


def backlight(frame, face, rng):
    x, y, w, h = face
    cx, cy = x + w / 2, y + h / 2
    mask = np.zeros((FRAME_H, FRAME_W), np.float32)
    # Head and shoulders.
    cv2.ellipse(mask, (int(cx), int(cy - 0.1 * h)), (int(0.75 * w), int(1.0 * h)), 0, 0, 360, 1.0, -1)
    cv2.ellipse(mask, (int(cx), int(cy + 1.9 * h)), (int(1.9 * w), int(1.3 * h)), 0, 0, 360, 1.0, -1)
    mask = cv2.GaussianBlur(mask, (0, 0), 0.08 * w)[:, :, None]
    # A window: bright, slightly uneven, a little bluish.
    yy, xx = np.mgrid[0:FRAME_H, 0:FRAME_W].astype(np.float32)
    top = rng.uniform(240, 265)
    window = top + 12 * np.sin(xx / rng.uniform(60, 120)) * np.cos(yy / rng.uniform(60, 120))
    window = np.clip(np.stack([window + 5, window, window - 8], axis=2), 0, 255)
    # The camera exposes for the window: the person falls deep into the shadows.
    level = rng.uniform(0.12, 0.22)
    person = 255.0 * np.power(frame.astype(np.float32) / 255.0, rng.uniform(1.5, 1.9)) * level
    # The window's light spills over the edges of the person and fogs the lens a little.
    out = person * mask + window * (1 - mask)
    out = out * 0.9 + 0.1 * cv2.GaussianBlur(out, (0, 0), 25)
    out += rng.normal(0, 3, out.shape)
    return np.clip(out, 0, 255).astype(np.uint8)


def motion_blur(frame, rng):
    length = int(rng.integers(7, 10))
    angle = rng.uniform(0, 180)
    k = np.zeros((length, length), np.float32)
    k[length // 2, :] = 1.0
    m = cv2.getRotationMatrix2D(((length - 1) / 2, (length - 1) / 2), angle, 1.0)
    k = cv2.warpAffine(k, m, (length, length))
    k /= k.sum()
    return cv2.filter2D(frame, -1, k)


def defocus(frame, rng):
    d = int(rng.integers(7, 10))
    k = np.zeros((d, d), np.float32)
    cv2.circle(k, (d // 2, d // 2), d // 2, 1.0, -1)
    k /= k.sum()
    return cv2.filter2D(frame, -1, k)


def grey(frame, rng):
    g = cv2.cvtColor(frame, cv2.COLOR_BGR2GRAY).astype(np.float32)
    return np.clip(g + rng.normal(0, 2, g.shape), 0, 255).astype(np.uint8)


def encode(path, image, quality=90):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    ok, data = cv2.imencode(".jpg", image, [cv2.IMWRITE_JPEG_QUALITY, int(quality)])
    if not ok:
        raise RuntimeError("cannot encode " + path)
    with open(path, "wb") as f:
        f.write(data.tobytes())


def face_frame(condition, photo, box, rng):
    background = rng.integers(40, 215, 3)
    small = condition == "small"
    width = rng.uniform(60, 70) if small else rng.uniform(120, 160)
    margin = 60 if small else 30
    centre = (FRAME_W / 2 + rng.uniform(-margin, margin) * 2, FRAME_H / 2 + rng.uniform(-margin, margin))
    angle = rng.uniform(20, 30) * rng.choice([-1, 1]) if condition == "roll" else 0.0
    frame, face = place(photo, box, width, centre, angle, background)
    quality = 90
    if condition == "lowlight":
        frame = low_light(frame, rng)
    elif condition == "backlight":
        frame = backlight(frame, face, rng)
    elif condition == "motion":
        frame = motion_blur(frame, rng)
    elif condition == "defocus":
        frame = defocus(frame, rng)
    elif condition == "jpeg":
        quality = int(rng.integers(20, 31))
    elif condition == "grey":
        frame = grey(frame, rng)
    return frame, face, angle, quality


# --- the no-face set ------------------------------------------------------------------------------

def blob_noise(rng):
    cells = int(rng.integers(2, 13))
    small = rng.integers(0, 256, (cells * 3, cells * 4, 3)).astype(np.uint8)
    if rng.random() < 0.4:
        small[:, :, 1] = small[:, :, 0]
        small[:, :, 2] = small[:, :, 0]
    return cv2.resize(small, (FRAME_W, FRAME_H), interpolation=cv2.INTER_CUBIC)


def turbulence(rng, octaves=5):
    out = np.zeros((FRAME_H, FRAME_W), np.float32)
    for o in range(octaves):
        cells = 2 ** (o + 2)
        n = rng.random((cells * 3 // 4 + 2, cells + 2)).astype(np.float32)
        out += cv2.resize(n, (FRAME_W, FRAME_H), interpolation=cv2.INTER_CUBIC) / (2 ** o)
    return out / 2.0


def texture(kind, rng):
    yy, xx = np.mgrid[0:FRAME_H, 0:FRAME_W].astype(np.float32)
    t = turbulence(rng)
    if kind == "wood":
        cx, cy = rng.uniform(-400, 1000), rng.uniform(-400, 900)
        r = np.sqrt((xx - cx) ** 2 + ((yy - cy) * 0.15) ** 2)
        v = 0.5 + 0.5 * np.sin(r / rng.uniform(5, 12) + 6 * t)
        base = np.array([40, 90, 150], np.float32) * rng.uniform(0.7, 1.2)
        img = base * (0.55 + 0.45 * v[:, :, None])
    elif kind == "brick":
        bw, bh = rng.integers(50, 90), rng.integers(20, 35)
        row = (yy // bh).astype(int)
        xs = xx + (row % 2) * bw / 2
        mortar = ((yy % bh) < 3) | ((xs % bw) < 3)
        base = np.array([50, 60, 150], np.float32) * (0.8 + 0.4 * t[:, :, None])
        img = np.where(mortar[:, :, None], np.array([170, 175, 180], np.float32), base)
    elif kind == "weave":
        p = rng.uniform(4, 9)
        v = (np.sin(xx / p) * np.sin(yy / p) > 0).astype(np.float32)
        img = np.array([120, 100, 80], np.float32) * (0.6 + 0.4 * v[:, :, None]) * (0.8 + 0.3 * t[:, :, None])
    else:  # marble
        v = 0.5 + 0.5 * np.sin((xx + yy) / rng.uniform(20, 60) + 8 * t)
        img = np.array([200, 200, 205], np.float32) * (0.5 + 0.5 * v[:, :, None])
    img += rng.normal(0, 4, img.shape)
    return np.clip(img, 0, 255).astype(np.uint8)


def gradient(rng):
    yy, xx = np.mgrid[0:FRAME_H, 0:FRAME_W].astype(np.float32)
    a, b = rng.integers(0, 256, 3).astype(np.float32), rng.integers(0, 256, 3).astype(np.float32)
    if rng.random() < 0.5:
        ang = rng.uniform(0, math.pi)
        t = (xx * math.cos(ang) + yy * math.sin(ang))
    else:
        cx, cy = rng.uniform(0, FRAME_W), rng.uniform(0, FRAME_H)
        t = np.sqrt((xx - cx) ** 2 + (yy - cy) ** 2)
    t = (t - t.min()) / max(1e-6, float(t.max() - t.min()))
    img = a * (1 - t[:, :, None]) + b * t[:, :, None] + rng.normal(0, 3, (FRAME_H, FRAME_W, 3))
    return np.clip(img, 0, 255).astype(np.uint8)


def face_removed(photo, box, rng):
    frame, face = place(photo, box, rng.uniform(120, 160),
                        (FRAME_W / 2 + rng.uniform(-60, 60), FRAME_H / 2 + rng.uniform(-30, 30)),
                        0.0, rng.integers(40, 215, 3))
    x, y, w, h = face
    mask = np.zeros((FRAME_H, FRAME_W), np.uint8)
    cv2.ellipse(mask, (int(x + w / 2), int(y + h / 2)), (int(0.75 * w), int(0.85 * h)), 0, 0, 360, 255, -1)
    # Painted out with the surroundings, as a photo editor's fill would.
    small = cv2.resize(frame, (FRAME_W // 4, FRAME_H // 4), interpolation=cv2.INTER_AREA)
    small_mask = cv2.resize(mask, (FRAME_W // 4, FRAME_H // 4), interpolation=cv2.INTER_NEAREST)
    filled = cv2.resize(cv2.inpaint(small, small_mask, 5, cv2.INPAINT_TELEA), (FRAME_W, FRAME_H))
    m = cv2.GaussianBlur(mask.astype(np.float32) / 255, (0, 0), 6)[:, :, None]
    return np.clip(frame * (1 - m) + filled * m, 0, 255).astype(np.uint8)


def background_figures(photos, rng):
    """Two or three people far behind the desk, out of focus: faces of 24-44 px, blurred."""
    frame = np.full((FRAME_H, FRAME_W, 3), rng.integers(60, 200, 3), np.uint8)
    for _ in range(int(rng.integers(2, 4))):
        person, name, photo, box = photos[int(rng.integers(0, len(photos)))]
        x, y, w, h = box
        s = rng.uniform(24, 44) / w
        small = cv2.resize(photo, None, fx=s, fy=s, interpolation=cv2.INTER_AREA)
        # The head and shoulders only, pasted at a random place.
        cx, cy = int((x + w / 2) * s), int((y + h / 2) * s)
        x0, x1 = max(0, cx - int(1.5 * w * s)), min(small.shape[1], cx + int(1.5 * w * s))
        y0, y1 = max(0, cy - int(1.2 * h * s)), min(small.shape[0], cy + int(2.5 * h * s))
        piece = small[y0:y1, x0:x1]
        px = int(rng.integers(0, FRAME_W - piece.shape[1]))
        py = int(rng.integers(0, FRAME_H - piece.shape[0]))
        frame[py:py + piece.shape[0], px:px + piece.shape[1]] = piece
    frame = cv2.GaussianBlur(frame, (0, 0), rng.uniform(2.0, 3.5))
    return np.clip(frame.astype(np.float32) + rng.normal(0, 2, frame.shape), 0, 255).astype(np.uint8)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(here)
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("output")
    parser.add_argument("--variants", type=int, default=4, help="frames per photo and condition")
    parser.add_argument("--photos", action="append",
                        help="photo directories, first wins (default: ../shared/faces, scripts/demo-faces)")
    parser.add_argument("--boxes", default=os.path.join(here, "face_conditions_boxes.json"))
    args = parser.parse_args()
    dirs = args.photos or [os.path.join(os.path.dirname(root), "shared", "faces"),
                           os.path.join(root, "scripts", "demo-faces")]
    with open(args.boxes) as f:
        boxes = json.load(f)

    photos = []
    for person, path in find_photos(dirs):
        name = os.path.basename(path)
        if name not in boxes:
            print(f"face_conditions: no face box for {name}; skipped", file=sys.stderr)
            continue
        image = cv2.imread(path, cv2.IMREAD_COLOR)
        if image is None:
            print(f"face_conditions: cannot read {path}; skipped", file=sys.stderr)
            continue
        photos.append((person, name, image, boxes[name]))
    if not photos:
        print("face_conditions: no photos", file=sys.stderr)
        return 1

    frames = []
    for ci, condition in enumerate(CONDITIONS):
        for pi, (person, name, image, box) in enumerate(photos):
            for v in range(args.variants):
                rng = np.random.default_rng([ci, pi, v, 21])
                frame, face, angle, quality = face_frame(condition, image, box, rng)
                rel = f"{condition}/{os.path.splitext(name)[0]}_{v}.jpg"
                encode(os.path.join(args.output, rel), frame, quality)
                frames.append({"file": rel, "condition": condition, "person": person, "photo": name,
                               "source": source_of(name), "face": [round(c, 1) for c in face],
                               "angle": round(angle, 2)})

    kinds = ["blobs", "wood", "brick", "weave", "marble", "gradient", "facepaintedout", "figures", "dark"]
    per_kind = max(6, 3 * args.variants)
    for ki, kind in enumerate(kinds):
        for v in range(per_kind):
            rng = np.random.default_rng([100 + ki, v, 21])
            person, name, image, box = photos[(v * 7 + ki) % len(photos)]
            if kind == "blobs":
                frame = blob_noise(rng)
            elif kind in ("wood", "brick", "weave", "marble"):
                frame = texture(kind, rng)
            elif kind == "gradient":
                frame = gradient(rng)
            elif kind == "facepaintedout":
                frame = face_removed(image, box, rng)
            elif kind == "figures":
                frame = background_figures(photos, rng)
            else:
                # An empty room in low light: a texture or noise, dimmed, with the gain's noise.
                frame = low_light(texture(["wood", "brick", "weave", "marble"][v % 4], rng) if v % 3 else
                                  blob_noise(rng), rng)
            rel = f"nofaces/{kind}_{v}.jpg"
            encode(os.path.join(args.output, rel), frame)
            frames.append({"file": rel, "condition": "nofaces", "kind": kind})

    with open(os.path.join(args.output, "manifest.json"), "w") as f:
        json.dump({"conditions": CONDITIONS, "frames": frames}, f, indent=0)
    print(f"face_conditions: {len(frames)} frames from {len(photos)} photos in {args.output}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
