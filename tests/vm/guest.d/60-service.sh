#!/bin/bash
# SPDX-License-Identifier: MIT
# vm-init: systemd
# The daemon as a systemd service: start once ready, clean stop, restart after
# a crash and after a hang, the journal's priorities, the hardening on the
# live unit; with the package, an upgrade keeping the settings and a purge.
set -u
. "$(dirname "$0")/../guest-lib.sh"
load_video_drivers
make_face_jpeg /tmp/face.jpg
start_jpeg_feeder /tmp/face.jpg "$LOOPBACK_A"
install_service
VM_CAPTURE_DEVICE="$LOOPBACK_A" run_guest_python system_in_vm.ServiceLifecycleTest
stop_feeder
step "passed"
