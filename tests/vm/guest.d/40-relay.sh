#!/bin/bash
# SPDX-License-Identifier: MIT
# The relay's launch line with vivid as the camera and a loopback device as the
# virtual camera: JPEG frames on request while another program watches the
# virtual camera. Then again with the loopback devices in the mode browsers
# need (exclusive_caps: a device shows its capture side only while a writer
# streams), which changes what the relay's probe of the device is told.
set -u
. "$(dirname "$0")/../guest-lib.sh"
load_video_drivers
run_guest_tests 'FrontEnd.Relay*' relay
step "loopback devices again, with exclusive_caps"
modprobe -r v4l2loopback || die "modprobe -r v4l2loopback"
modprobe v4l2loopback devices=2 video_nr=20,21 exclusive_caps=1,1 card_label=loopA,loopB ||
  die "modprobe v4l2loopback exclusive_caps=1"
for dev in "$LOOPBACK_A" "$LOOPBACK_B"; do
  [ -c "$dev" ] || die "$dev did not appear"
done
run_guest_tests 'FrontEnd.Relay*' relay-exclusive-caps
step "passed"
