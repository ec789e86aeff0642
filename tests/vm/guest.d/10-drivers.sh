#!/bin/bash
# SPDX-License-Identifier: MIT
# Smoke test of the guest itself: the kernel's vivid and v4l2loopback drivers
# load, answer v4l2-ctl, and a loopback device fed with a face photo as JPEG
# hands a reader that JPEG unchanged.
set -u
. "$(dirname "$0")/../guest-lib.sh"

load_video_drivers
v4l2-ctl --list-devices
v4l2-ctl -d "$VIVID_CAPTURE" --info | grep -q "Driver name *: vivid" || die "video10 is not vivid"
v4l2-ctl -d "$LOOPBACK_A" --info | grep -q "Driver name *: v4l2 loopback" || die "video20 is not a loopback"

step "vivid streams one frame"
v4l2-ctl -d "$VIVID_CAPTURE" --stream-mmap --stream-count=1 --stream-to=/tmp/vivid.raw || die "vivid capture"
[ -s /tmp/vivid.raw ] || die "vivid gave an empty frame"

step "a loopback fed with a face JPEG returns it unchanged"
make_face_jpeg /tmp/face.jpg
start_jpeg_feeder /tmp/face.jpg "$LOOPBACK_A"
v4l2-ctl -d "$LOOPBACK_A" --get-fmt-video
v4l2-ctl -d "$LOOPBACK_A" --stream-mmap --stream-count=3 --stream-to=/tmp/out.jpg || die "loopback capture"
stop_feeder
# --stream-to appends the frames; each one must be the fed file.
size=$(stat -c %s /tmp/face.jpg)
for i in 0 1 2; do
  tail -c +$((i * size + 1)) /tmp/out.jpg | head -c "$size" | cmp -s - /tmp/face.jpg ||
    die "frame $i differs from the fed JPEG"
done
[ "$(stat -c %s /tmp/out.jpg)" = $((3 * size)) ] || die "the frames are not exactly the JPEG's size"
step "passed"
