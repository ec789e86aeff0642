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
# A new reader's first dequeue returns at once with the whole buffer
# (bytesused = sizeimage), not a frame the writer has just written; skip it.
v4l2-ctl -d "$LOOPBACK_A" --stream-mmap --stream-skip=1 --stream-count=3 --stream-to=/tmp/out.jpg ||
  die "loopback capture"
stop_feeder
# --stream-to appends the frames; each one must be the fed file. A copy of
# both stays in the results share for a look when they differ.
cp /tmp/face.jpg /tmp/out.jpg "$VM_RESULTS/"
size=$(stat -c %s /tmp/face.jpg)
[ "$(stat -c %s /tmp/out.jpg)" = $((3 * size)) ] ||
  die "3 frames of $(stat -c %s /tmp/out.jpg) bytes in all, not 3 x $size"
for i in 0 1 2; do
  tail -c +$((i * size + 1)) /tmp/out.jpg | head -c "$size" | cmp - /tmp/face.jpg ||
    die "frame $i differs from the fed JPEG"
done
step "passed"
