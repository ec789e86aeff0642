#!/bin/bash
# SPDX-License-Identifier: MIT
# The relay's CPU while no frame is wanted, on real kernel devices, a loopback
# device as the virtual camera: vivid as a 640x360 YUYV camera at 30 frames/s
# (vivid offers 30 frames/s up to that size), then USB cameras of our own bound
# by uvcvideo, one giving YUYV and one MJPEG at 640x480 and 30 frames/s (with
# one guest CPU, as the USB camera needs).
# Runs inside the test VM (never part of the tests), by hand:
#   tests/vm/run-vm.sh --timeout 2400 -- bash benchmarks/relay_in_vm.sh
# Prints capture_bench's idle-CPU rounds for each camera: the relay as built,
# the same line converting and encoding every frame, and the virtual camera's
# branch alone.
set -u
. "$(dirname "$0")/../tests/vm/guest-lib.sh"
load_video_drivers
results="${VM_RESULTS:-/tmp}/relay_in_vm.txt"
: >"$results"

bench() { # camera caps title
  step "relay idle CPU: $3 into $LOOPBACK_B"
  echo "== $3" >>"$results"
  RELAY_CAMERA="$1" RELAY_OUTPUT="$LOOPBACK_B" RELAY_CAMERA_CAPS="$2" \
    "${BIOMETRY_BUILD_DIR:?}/benchmarks/capture_bench" --benchmark_counters_tabular=true | tee -a "$results"
}

bench "$VIVID_CAPTURE" "video/x-raw,format=YUY2,width=640,height=360,framerate=30/1" "vivid 640x360 YUYV 30/s"

load_uvc_drivers
P=/tmp/uvc
make_uvc_pictures "$P" "${BIOMETRY_SOURCE_DIR:?}/scripts/demo-faces/obama_1.jpg"
start_uvc_camera "Relay YUYV" --fps 30 YUYV:640x480="$P/face.yuyv"
bench "$UVC_DEVICE" "video/x-raw,format=YUY2,width=640,height=480,framerate=30/1" "USB camera 640x480 YUYV 30/s"
stop_uvc_camera
start_uvc_camera "Relay MJPG" --fps 30 MJPG:640x480="$P/face-480.jpg"
bench "$UVC_DEVICE" "image/jpeg,width=640,height=480,framerate=30/1" "USB camera 640x480 MJPEG 30/s"
stop_uvc_camera
step "done"
