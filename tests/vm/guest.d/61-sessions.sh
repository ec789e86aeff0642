#!/bin/bash
# SPDX-License-Identifier: MIT
# vm-init: systemd
# The service against the real login manager: a real PAM session of a test
# user with a stand-in screen locker, lock by the backend, unlock by face, and
# a backend message shown on the user's own session bus.
set -u
. "$(dirname "$0")/../guest-lib.sh"
load_video_drivers
start_switchable_feeder "$LOOPBACK_A"
install_service
VM_CAPTURE_DEVICE="$LOOPBACK_A" run_guest_python system_in_vm.RealSessionTest.test_lock_and_unlock_by_face_with_a_notification
stop_feeder
step "passed"
