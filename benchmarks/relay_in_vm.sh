#!/bin/bash
# SPDX-License-Identifier: MIT
# The relay's CPU while no frame is wanted, on real kernel devices: vivid as a
# 640x360 YUYV camera at 30 frames/s (vivid offers 30 frames/s up to that
# size), a loopback device as the virtual camera.
# Runs inside the test VM (never part of the tests), by hand:
#   tests/vm/run-vm.sh --timeout 1800 -- bash benchmarks/relay_in_vm.sh
# Prints capture_bench's idle-CPU rounds: the relay as built, the same line
# converting and encoding every frame, and the virtual camera's branch alone.
set -u
. "$(dirname "$0")/../tests/vm/guest-lib.sh"
load_video_drivers
step "relay idle CPU, vivid 640x360 YUYV 30/s into $LOOPBACK_B"
RELAY_CAMERA="$VIVID_CAPTURE" RELAY_OUTPUT="$LOOPBACK_B" \
  RELAY_CAMERA_CAPS="video/x-raw,format=YUY2,width=640,height=360,framerate=30/1" \
  "${BIOMETRY_BUILD_DIR:?}/benchmarks/capture_bench" --benchmark_counters_tabular=true |
  tee "${VM_RESULTS:-/tmp}/relay_in_vm.txt"
