#!/bin/bash
# SPDX-License-Identifier: MIT
# vm-init: systemd
# The session the daemon acts on, against the real login manager: the user
# has a text console and a desktop session, and the lock reaches the desktop;
# a virtual lid switch, closed and opened, stops and resumes capture.
set -u
. "$(dirname "$0")/../guest-lib.sh"
load_video_drivers
start_switchable_feeder "$LOOPBACK_A"
install_service
VM_CONSOLE_SESSION=1 VM_CAPTURE_DEVICE="$LOOPBACK_A" \
  run_guest_python system_in_vm.RealSessionTest.test_desktop_beside_a_console_session_and_the_lid
stop_feeder
step "passed"
