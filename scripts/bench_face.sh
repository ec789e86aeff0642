#!/usr/bin/env bash
# Face driver speed against the same models in a straightforward Python/OpenCV
# pipeline, on the same camera frames, in alternating rounds of one run.
# Goals: the driver's median at most 0.8 times the Python pipeline's on a face
# frame (640x480 and 1280x720), and a blank frame rejected in under 1 ms.
# Exits 1 when a goal is missed. BUILD_DIR, ROUNDS (3) and RUNS (30) adjust it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
rounds="${ROUNDS:-3}"
runs="${RUNS:-30}"
models="${BIOMETRY_MODELS_DIR:-/usr/local/share/biometryservice/models}"

if [ ! -x "$build/benchmarks/face_bench" ]; then
  BUILD_DIR="$build" bash "$root/scripts/build.sh"
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

for round in $(seq 1 "$rounds"); do
  echo "round $round/$rounds: driver" >&2
  FACE_BENCH_FRAME_DIR="$work" BIOMETRY_MODELS_DIR="$models" "$build/benchmarks/face_bench" \
    --benchmark_format=json --benchmark_out="$work/driver_$round.json" \
    --benchmark_out_format=json >/dev/null 2>"$work/driver_$round.err"
  echo "round $round/$rounds: python" >&2
  /usr/bin/python3 "$root/benchmarks/face_pipeline.py" "$models" "$runs" \
    "$work/face_640x480.jpg" "$work/face_1280x720.jpg" >"$work/python_$round.jsonl"
done

/usr/bin/python3 - "$work" "$rounds" <<'PY'
import json, statistics, sys
work, rounds = sys.argv[1], int(sys.argv[2])
driver, python = {}, {}
for r in range(1, rounds + 1):
    for b in json.load(open(f"{work}/driver_{r}.json"))["benchmarks"]:
        if b.get("aggregate_name") != "median":
            continue
        scale = {"ms": 1.0, "us": 1e-3, "ns": 1e-6}[b["time_unit"]]
        name = b["name"].split("/")[0]
        driver.setdefault(name, []).append((b["cpu_time"] * scale, b["real_time"] * scale))
    for line in open(f"{work}/python_{r}.jsonl"):
        p = json.loads(line)
        size = p["frame"].rsplit("_", 1)[1].split(".")[0]
        python.setdefault(size, []).append((p["cpu_ms_median"], p["wall_ms_median"]))
missed = False
print(f"{'frame':<10} {'driver cpu/wall ms':>20} {'python cpu/wall ms':>20} {'ratio (cpu)':>12}  goal <= 0.8")
for size in ("640x480", "1280x720"):
    d = driver[f"BM_FaceFrame{size}"]
    p = python[size]
    dc, dw = statistics.median(x[0] for x in d), statistics.median(x[1] for x in d)
    pc, pw = statistics.median(x[0] for x in p), statistics.median(x[1] for x in p)
    ratio = dc / pc
    missed |= ratio > 0.8
    print(f"{size:<10} {dc:>9.2f} / {dw:<8.2f} {pc:>9.2f} / {pw:<8.2f} {ratio:>12.2f}  {'met' if ratio <= 0.8 else 'MISSED'}")
blank = statistics.median(x[0] for x in driver["BM_BlankFrame640x480"]) * 1000
missed |= blank >= 1000
print(f"blank 640x480 frame rejected in {blank:.0f} us cpu (goal < 1000 us): {'met' if blank < 1000 else 'MISSED'}",
      flush=True)
sys.exit(1 if missed else 0)
PY
