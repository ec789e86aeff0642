#!/usr/bin/env bash
# Face driver accuracy on camera-like conditions (never part of the tests):
# benchmarks/face_conditions.py places the portraits of ../shared/faces (and
# scripts/demo-faces) into 640x480 frames and degrades them (plain, low light,
# roll, backlight, motion blur, defocus, JPEG 20-30, grey, small face) and makes a
# no-face set (blob noise, textures, gradients, faces painted out, blurred
# background figures); biometry-face runs on every frame; face_accuracy.py prints
# per condition the faces found, false faces, equal error rate, the lowest
# same-person and highest different-person similarity, the median "rgba" and
# time, and the false faces of the no-face set.
# BUILD_DIR, VARIANTS (4 frames per photo and condition), FRAMES_DIR (keep the
# frames there) and COMPARE (another biometry-face binary, e.g. an older build:
# both run on the same frames in alternating rounds, ROUNDS (2) of them, and the
# ratio of their median face-frame times is printed) adjust it. The times are
# biometry-face's wall-clock figures, so other load on the machine skews them;
# benchmarks/face_bench (scripts/bench_face.sh) gives CPU time.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
models="${BIOMETRY_MODELS_DIR:-/usr/local/share/biometryservice/models}"
rounds="${ROUNDS:-2}"
pin=()
if command -v taskset >/dev/null; then
  pin=(taskset -c "${BENCH_CPU:-1}")
fi
if [ ! -x "$build/biometry-face" ]; then
  BUILD_DIR="$build" bash "$root/scripts/build.sh"
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
frames="${FRAMES_DIR:-$work/frames}"
if [ ! -f "$frames/manifest.json" ]; then
  /usr/bin/python3 "$root/benchmarks/face_conditions.py" "$frames" --variants "${VARIANTS:-4}"
fi
mapfile -t files < <(/usr/bin/python3 -c 'import json,sys,os; m=json.load(open(sys.argv[1]+"/manifest.json")); print("\n".join(os.path.join(sys.argv[1], f["file"]) for f in m["frames"]))' "$frames")

run() { # binary output
  "${pin[@]}" "$1" --data "$models" "${files[@]}" >"$2" 2>/dev/null
}
if [ -z "${COMPARE:-}" ]; then
  run "$build/biometry-face" "$work/new.jsonl"
  /usr/bin/python3 "$root/benchmarks/face_accuracy.py" "$frames" "$work/new.jsonl"
  exit 0
fi
for round in $(seq 1 "$rounds"); do
  echo "round $round/$rounds" >&2
  run "$COMPARE" "$work/old_$round.jsonl"
  run "$build/biometry-face" "$work/new_$round.jsonl"
done
/usr/bin/python3 "$root/benchmarks/face_accuracy.py" "$frames" "$work/old_1.jsonl" --title "$COMPARE"
echo
/usr/bin/python3 "$root/benchmarks/face_accuracy.py" "$frames" "$work/new_1.jsonl" --title "$build/biometry-face"
echo
/usr/bin/python3 - "$work" "$rounds" "$frames" <<'PY'
import json, statistics, sys
work, rounds, frames = sys.argv[1], int(sys.argv[2]), sys.argv[3]
def times(path, prefix):
    out = {}
    for line in open(path):
        r = json.loads(line)
        rel = r["file"][len(frames) + 1:]
        if rel.startswith(prefix):
            out[rel] = r["elapsedMicroseconds"]
    return out
print("median time per frame, this build against COMPARE (ratio: median of the rounds' ratios)")
for label, prefix in (("plain face frames", "plain/"), ("all face frames", ""), ("no-face frames", "nofaces/")):
    ratios = []
    for r in range(1, rounds + 1):
        old, new = times(f"{work}/old_{r}.jsonl", prefix), times(f"{work}/new_{r}.jsonl", prefix)
        if not prefix:
            old = {k: v for k, v in old.items() if not k.startswith("nofaces/")}
            new = {k: v for k, v in new.items() if not k.startswith("nofaces/")}
        ratios.append(statistics.median(new.values()) / statistics.median(old.values()))
        print(f"  round {r} {label}: {statistics.median(old.values()) / 1000:.1f} ms -> "
              f"{statistics.median(new.values()) / 1000:.1f} ms")
    print(f"{label}: {statistics.median(ratios):.3f}")
PY
