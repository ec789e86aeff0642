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
if [ -n "${VM_PACKAGE:-}" ]; then
  # The package's watchdog period fits a slow camera and face engine; a shorter
  # one keeps the hang test short (the daemon pings at the period systemd gives it).
  mkdir -p /etc/systemd/system/biometryservice.service.d
  printf '[Service]\nWatchdogSec=60s\n' >/etc/systemd/system/biometryservice.service.d/vm-watchdog.conf
  systemctl daemon-reload || die "systemctl daemon-reload"
fi
# One run each, so that a failure shows at once and the other still runs.
failed=0
for test in test_lifecycle test_upgrade_keeps_settings_and_purge_removes_everything; do
  (VM_CAPTURE_DEVICE="$LOOPBACK_A" run_guest_python "system_in_vm.ServiceLifecycleTest.$test") || failed=1
done
stop_feeder
[ "$failed" = 0 ] || die "service tests"
step "passed"
