#!/usr/bin/env bash
# Face driver speed against the same models in ONNX Runtime and in a
# straightforward Python/OpenCV pipeline, on the same camera frames, in
# alternating rounds, each program pinned to one processor, one thread each.
# ONNX Runtime (onnxruntime-node, benchmark-only: installed with npm into
# ORT_BENCH_DIR, never part of the daemon's build) runs each network on the very
# input tensors the driver built for that frame; its frame is its network
# passes plus the driver's own work outside the networks (decoding, resizing,
# alignment). The multiply-add limit is the frame's multiply-adds at the peak
# that fma_peak measures on this processor in the same rounds.
# Goals, in every round: each network at most ONNX Runtime's time; a 640x480
# face frame at most 0.6 times ONNX Runtime's and within twice the multiply-add
# limit (1280x720: 0.7 times and 4 times); a blank frame rejected in under 1 ms.
# The "worst" column is the highest round's ratio. Exits 1 when a goal is missed.
# Within a round the driver's networks and ONNX Runtime's take turns in SLICES
# (10) slices of about SLICE_MS (25) milliseconds of the driver's passes each
# (benchmarks/paired_networks.py), so a burst of load on this shared machine
# falls on both sides of a ratio; with SLICES=0 each program runs its RUNS
# passes in one block, one after the other.
# BUILD_DIR, ROUNDS (3), RUNS (30), BENCH_CPU (1), ORT_BENCH_DIR and
# FSDK_AVX512=0 (the engine as on a CPU without AVX-512) adjust it. The driver
# runs with the malloc tunables the service unit gives the daemon, and ONNX
# Runtime with the same; TUNABLES overrides them, and TUNABLES= runs both with none.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
rounds="${ROUNDS:-3}"
runs="${RUNS:-30}"
slices="${SLICES:-10}"
slice_ms="${SLICE_MS:-25}"
models="${BIOMETRY_MODELS_DIR:-/usr/local/share/biometryservice/models}"
ort_dir="${ORT_BENCH_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/biometry-bench-onnxruntime}"
pin=()
if command -v taskset >/dev/null; then
  pin=(taskset -c "${BENCH_CPU:-1}")
fi

if [ ! -x "$build/benchmarks/face_bench" ] || [ ! -x "$build/benchmarks/network_bench" ]; then
  BUILD_DIR="$build" bash "$root/scripts/build.sh"
fi
if [ ! -d "$ort_dir/node_modules/onnxruntime-node" ]; then
  echo "installing onnxruntime-node into $ort_dir" >&2
  mkdir -p "$ort_dir"
  cp "$root/benchmarks/onnxruntime/package.json" "$ort_dir/"
  # The CPU build ships inside the package; its install step only fetches GPU providers.
  (cd "$ort_dir" && ONNXRUNTIME_NODE_INSTALL=skip npm install --no-audit --no-fund --ignore-scripts >&2)
fi
unit_tunables="$(sed -n 's/^Environment=GLIBC_TUNABLES=//p' "$root/packaging/biometryservice.service.in")"
tunables=(env "GLIBC_TUNABLES=${TUNABLES-$unit_tunables}")
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The frames first, so that every program of every round reads the same bytes.
FACE_BENCH_FRAME_DIR="$work" "$build/benchmarks/face_bench" --benchmark_filter=Face \
  --benchmark_min_time=0.001 --benchmark_repetitions=1 >/dev/null 2>&1
frames=("$work/face_640x480.jpg" "$work/face_1280x720.jpg")

for round in $(seq 1 "$rounds"); do
  echo "round $round/$rounds: driver" >&2
  BIOMETRY_MODELS_DIR="$models" "${tunables[@]}" "${pin[@]}" "$build/benchmarks/face_bench" \
    --benchmark_format=json --benchmark_out="$work/driver_$round.json" \
    --benchmark_out_format=json >/dev/null 2>"$work/driver_$round.err"
  if [ "$slices" -gt 0 ]; then
    echo "round $round/$rounds: driver networks and onnx runtime, alternating" >&2
    /usr/bin/python3 "$root/benchmarks/paired_networks.py" "$slices" "$slice_ms" \
      "$work/networks_$round.jsonl" "$work/ort_$round.jsonl" \
      -- "${tunables[@]}" "${pin[@]}" "$build/benchmarks/network_bench" --serve "$models" "$work" 1 "${frames[@]}" \
      -- env NODE_PATH="$ort_dir/node_modules" "${tunables[@]}" "${pin[@]}" node \
      "$root/benchmarks/onnxruntime/ort_networks.js" --serve "$models" 1 "$work/networks_$round.jsonl" \
      2>"$work/networks_$round.err"
  else
    echo "round $round/$rounds: driver networks" >&2
    "${tunables[@]}" "${pin[@]}" "$build/benchmarks/network_bench" "$models" "$work" "$runs" "${frames[@]}" \
      >"$work/networks_$round.jsonl" 2>"$work/networks_$round.err"
    echo "round $round/$rounds: onnx runtime" >&2
    NODE_PATH="$ort_dir/node_modules" "${tunables[@]}" "${pin[@]}" node "$root/benchmarks/onnxruntime/ort_networks.js" \
      "$models" "$runs" "$work/networks_$round.jsonl" >"$work/ort_$round.jsonl"
  fi
  echo "round $round/$rounds: python" >&2
  "${pin[@]}" /usr/bin/python3 "$root/benchmarks/face_pipeline.py" "$models" "$runs" "${frames[@]}" \
    >"$work/python_$round.jsonl"
  echo "round $round/$rounds: multiply-add peak" >&2
  "${pin[@]}" "$build/benchmarks/fma_peak" >"$work/peak_$round.json"
done

/usr/bin/python3 - "$work" "$rounds" "${FSDK_AVX512:-1}" <<'PY'
import json, statistics, sys
work, rounds, avx512 = sys.argv[1], int(sys.argv[2]), sys.argv[3] != "0"
med = statistics.median
bench, nets, ort, python, peaks = {}, {}, {}, {}, []
for r in range(1, rounds + 1):
    for b in json.load(open(f"{work}/driver_{r}.json"))["benchmarks"]:
        if b.get("aggregate_name") == "median":
            scale = {"ms": 1.0, "us": 1e-3, "ns": 1e-6}[b["time_unit"]]
            bench.setdefault(b["name"].split("/")[0], []).append(b["cpu_time"] * scale)
    for line in open(f"{work}/networks_{r}.jsonl"):
        f = json.loads(line)
        nets.setdefault(f["frame"], []).append(f)
    for line in open(f"{work}/ort_{r}.jsonl"):
        f = json.loads(line)
        ort.setdefault(f["frame"], []).append(f)
    for line in open(f"{work}/python_{r}.jsonl"):
        p = json.loads(line)
        python.setdefault(p["frame"].rsplit("/", 1)[1].split(".")[0], []).append(p["cpu_ms_median"])
    peak = json.load(open(f"{work}/peak_{r}.json"))
    peaks.append(peak["avx512_gmacs"] if avx512 and peak["avx512_gmacs"] > 0 else peak["avx2_gmacs"])
peak = med(peaks)
print(f"multiply-add peak of one core: {peak:.1f} GMAC/s ({'AVX-512' if avx512 else 'AVX2'}; "
      f"rounds {', '.join(f'{p:.1f}' for p in peaks)})")
print("CPU-time medians in ms over rounds; ratios are medians of each round's ratio")
missed = False
header = (f"{'frame / network':<24} {'MMAC':>6} {'driver':>8} {'ORT':>8} {'drv/ORT':>8} {'worst':>6} "
          f"{'drv/limit':>9} {'python':>8}")
# Per frame size: the most the whole frame may take of ONNX Runtime's time in
# any round, and of the multiply-add limit. Every network must stay within
# ONNX Runtime's own time in every round.
frame_goals = {"640x480": (0.6, 2.0), "1280x720": (0.7, 4.0)}
for size in ("640x480", "1280x720"):
    frame = f"face_{size}"
    print(header)
    rows = nets[frame]
    count = len(rows[0]["networks"])
    slow_networks = []
    for i in range(count):
        name = rows[0]["networks"][i]["model"].split(".")[0]
        macs = rows[0]["networks"][i]["macs"]
        d = [rows[r]["networks"][i]["driver_ms"] for r in range(rounds)]
        o = [ort[frame][r]["networks"][i]["ort_ms"] for r in range(rounds)]
        limit = macs / (peak * 1e6)
        ratios = [a / b for a, b in zip(d, o)]
        if max(ratios) > 1.0:
            slow_networks.append(name)
        print(f"  {name:<22} {macs / 1e6:>6.0f} {med(d):>8.2f} {med(o):>8.2f} "
              f"{med(ratios):>8.2f} {max(ratios):>6.2f} {med(d) / limit:>9.1f}")
    macs = sum(n["macs"] for n in rows[0]["networks"])
    drv = [rows[r]["driver_frame_ms"] for r in range(rounds)]
    outside = [rows[r]["driver_frame_ms"] - sum(n["driver_ms"] for n in rows[r]["networks"]) for r in range(rounds)]
    ortf = [sum(n["ort_ms"] for n in ort[frame][r]["networks"]) + outside[r] for r in range(rounds)]
    ratios = [a / b for a, b in zip(drv, ortf)]
    limit = macs / (peak * 1e6)
    to_limit = med(drv) / limit
    py = med(python[frame])
    print(f"  {'whole frame':<22} {macs / 1e6:>6.0f} {med(drv):>8.2f} {med(ortf):>8.2f} {med(ratios):>8.2f} "
          f"{max(ratios):>6.2f} {to_limit:>9.1f} {py:>8.2f}")
    print(f"  (outside the networks {med(outside):.2f} ms, in both frames; limit {limit:.2f} ms; "
          f"google-benchmark frame {med(bench[f'BM_FaceFrame{size}']):.2f} ms)")
    most, most_limit = frame_goals[size]
    ok = max(ratios) <= most and to_limit <= most_limit and not slow_networks
    missed |= not ok
    print(f"  goal: every network within ONNX Runtime's time and the frame at most {most}x of it, in every "
          f"round, and {most_limit:g}x the limit: {'met' if ok else 'MISSED'}"
          + (f" (slower than ONNX Runtime in a round: {', '.join(slow_networks)})" if slow_networks else ""))
blank = med(bench["BM_BlankFrame640x480"]) * 1000
faceless = med(bench["BM_FacelessFrame640x480"])
missed |= blank >= 1000
print(f"faceless 640x480 frame: {faceless:.2f} ms cpu")
print(f"blank 640x480 frame rejected in {blank:.0f} us cpu (goal < 1000 us): {'met' if blank < 1000 else 'MISSED'}",
      flush=True)
sys.exit(1 if missed else 0)
PY
