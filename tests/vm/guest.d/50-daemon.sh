#!/bin/bash
# SPDX-License-Identifier: MIT
# The daemon end to end on the kernel's drivers: frames from a loopback device
# fed with a face photo, and from vivid, whose raw frames no image decoder
# takes; the test backend and the mock login manager run in the guest too.
set -u
. "$(dirname "$0")/../guest-lib.sh"
load_video_drivers
make_face_jpeg /tmp/face.jpg
start_jpeg_feeder /tmp/face.jpg "$LOOPBACK_A"
VM_LOOPBACK_DEVICE="$LOOPBACK_A" VM_VIVID_DEVICE="$VIVID_CAPTURE" run_guest_python daemon_in_vm
stop_feeder
step "passed"
