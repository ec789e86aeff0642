#!/bin/bash
# SPDX-License-Identifier: MIT
# Real webcams: the kernel's uvcvideo driver binds USB cameras of our own
# (vm-uvc-camera through gadgetfs on dummy_hcd) that stream a face photo in the
# formats webcams offer: v4l2-ctl gets the photo back byte for byte, the daemon
# and biometry-capture find the face in each (uvc_in_vm.py).
# The face engine runs several times faster on an emulated CPU without AVX2.
# vm-options: --timeout 1500 --cpu Nehalem
set -u
. "$(dirname "$0")/../guest-lib.sh"
load_uvc_drivers
PICTURES=/tmp/uvc
make_uvc_pictures "$PICTURES" "${BIOMETRY_SOURCE_DIR:?}/scripts/demo-faces/obama_1.jpg"
P="$PICTURES"

# The five kinds of camera: name, then the formats in the camera's order.
KIND_NAMES=("Webcam MJPG" "Webcam YUYV" "Webcam YUYV MJPG" "Webcam NV12" "Webcam GREY")
KIND_FORMATS=(
  "MJPG:1280x720=$P/face-720.jpg,640x480=$P/face-480.jpg YUYV:640x480=$P/face.yuyv"
  "YUYV:640x480=$P/face.yuyv"
  "YUYV:640x480=$P/face.yuyv MJPG:1280x720=$P/face-720.jpg,640x480=$P/face-480.jpg"
  "NV12:640x480=$P/face.nv12"
  "GREY:640x480=$P/face.grey"
)
# What the driver streams by default, and the picture it must hand back.
KIND_DEFAULT=("MJPG 1280 720 $P/face-720.jpg" "YUYV 640 480 $P/face.yuyv" "YUYV 640 480 $P/face.yuyv"
  "NV12 640 480 $P/face.nv12" "GREY 640 480 $P/face.grey")

# Three frames by mmap streaming in the camera's default format, each the
# picture byte for byte.
check_stream() {
  local device="$1" fourcc="$2" width="$3" height="$4" picture="$5" out=/tmp/stream.out
  v4l2-ctl -d "$device" --get-fmt-video | grep -q "Pixel Format *: '$fourcc'" ||
    die "$device does not default to $fourcc: $(v4l2-ctl -d "$device" --get-fmt-video)"
  v4l2-ctl -d "$device" --get-fmt-video | grep -q "Width/Height *: $width/$height" ||
    die "$device does not default to ${width}x$height"
  rm -f "$out"
  timeout 60 v4l2-ctl -d "$device" --stream-mmap --stream-count=3 --stream-to="$out" ||
    die "streaming from $device failed"
  # (no process substitution: the guest has no /dev/fd)
  cat "$picture" "$picture" "$picture" >/tmp/stream.expected
  cmp -s "$out" /tmp/stream.expected || {
    cp "$out" "$picture" "${VM_RESULTS:?}/"
    die "$device streamed $(stat -c %s "$out") bytes, not three copies of $picture"
  }
}

for i in "${!KIND_NAMES[@]}"; do
  name="${KIND_NAMES[$i]}"
  # shellcheck disable=SC2086 # the formats are separate words
  start_uvc_camera "$name" --serial "uvc$i" ${KIND_FORMATS[$i]}
  v4l2-ctl -d "$UVC_DEVICE" --list-formats-ext
  # shellcheck disable=SC2086
  check_stream "$UVC_DEVICE" ${KIND_DEFAULT[$i]}
  step "$name: three frames of the face"
  if [ "$i" = 0 ]; then
    # The other formats and sizes of the same camera, one stream after another
    # (uvcvideo ends a bulk stream with a halt the camera never sees).
    v4l2-ctl -d "$UVC_DEVICE" --set-fmt-video=width=640,height=480,pixelformat=MJPG || die "S_FMT MJPG 640x480"
    check_stream "$UVC_DEVICE" MJPG 640 480 "$P/face-480.jpg"
    v4l2-ctl -d "$UVC_DEVICE" --set-fmt-video=width=640,height=480,pixelformat=YUYV || die "S_FMT YUYV"
    check_stream "$UVC_DEVICE" YUYV 640 480 "$P/face.yuyv"
    step "$name: its other formats too"
  fi
  stop_uvc_camera
done

# Unplugged mid-stream: the reader's stream ends; plugged back, it streams again.
start_uvc_camera "Webcam Replug" YUYV:640x480="$P/face.yuyv"
timeout 120 v4l2-ctl -d "$UVC_DEVICE" --stream-mmap --stream-count=100000 --stream-to=/dev/null 2>/dev/null &
reader=$!
sleep 3
kill -0 "$reader" 2>/dev/null || die "the reader did not keep streaming"
stop_uvc_camera
tries=0
while kill -0 "$reader" 2>/dev/null; do
  tries=$((tries + 1))
  [ $tries -le 100 ] || die "the reader still streams 10 s after its camera went away"
  sleep 0.1
done
wait "$reader"
start_uvc_camera "Webcam Replug" YUYV:640x480="$P/face.yuyv"
check_stream "$UVC_DEVICE" YUYV 640 480 "$P/face.yuyv"
stop_uvc_camera
step "a camera unplugged mid-stream and plugged back streams again"

# The daemon side (the relay's virtual camera is a loopback device).
modprobe v4l2loopback devices=2 video_nr=20,21 exclusive_caps=0,0 card_label=virtualA,virtualB ||
  die "modprobe v4l2loopback"
export VM_UVC_PICTURES="$P" VM_LOOPBACK_DEVICES="/dev/video20 /dev/video21"
# shellcheck disable=SC2086 # VM_UVC_TESTS may name several tests
run_guest_python ${VM_UVC_TESTS:-uvc_in_vm}
step "passed"
