#!/usr/bin/env bash
# Runs the benchmarks (never part of the tests): the face driver against ONNX
# Runtime and a Python/OpenCV pipeline on the same models, a YUYV camera frame
# against the same frame as JPEG, the GStreamer relay,
# and the running daemon's cycle CPU, memory over 1,000 cycles and idle CPU.
# Each prints its own figures.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export BUILD_DIR="${BUILD_DIR:-$root/build}"
BUILD_DIR="$BUILD_DIR" bash "$root/scripts/build.sh" || exit 1
status=0
echo "== face driver"
bash "$root/scripts/bench_face.sh" || status=1
echo "== camera frame formats"
# The engine's note about the missing context liveness model, once per frame, is not a figure.
"$BUILD_DIR/benchmarks/frame_format_bench" 2>/dev/null || status=1
echo "== relay"
"$BUILD_DIR/benchmarks/capture_bench" || status=1
echo "== daemon"
BIOMETRY_SOURCE_DIR="$root" BIOMETRY_BUILD_DIR="$BUILD_DIR" /usr/bin/python3 "$root/scripts/bench_service.py" || status=1
exit $status
