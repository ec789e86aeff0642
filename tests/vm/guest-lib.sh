# SPDX-License-Identifier: MIT
# Helpers for the guest scripts in guest.d: loading the kernel's virtual video
# drivers and feeding a loopback device with a face photo.

# Device numbers the guest scripts and the C++ guest tests agree on.
VIVID_CAPTURE=/dev/video10
LOOPBACK_A=/dev/video20
LOOPBACK_B=/dev/video21
FACE_PHOTO="${FACE_PHOTO:-${BIOMETRY_SOURCE_DIR:-.}/../shared/faces/obama/obama_480p.jpg}"

step() { echo "guest [$(cut -d" " -f1 /proc/uptime) s]: $*"; }
die() {
  echo "guest: FAILED: $*"
  exit 1
}

# vivid: one instance, capture at video10, output at video11. v4l2loopback: two
# devices with exclusive_caps off, so a writer and readers can share each.
load_video_drivers() {
  step "loading vivid and v4l2loopback"
  modprobe vivid n_devs=1 vid_cap_nr=10 vid_out_nr=11 || die "modprobe vivid"
  modprobe v4l2loopback devices=2 video_nr=20,21 exclusive_caps=0,0 card_label=loopA,loopB ||
    die "modprobe v4l2loopback"
  for dev in "$VIVID_CAPTURE" "$LOOPBACK_A" "$LOOPBACK_B"; do
    [ -c "$dev" ] || die "$dev did not appear"
  done
}

# A 640x480 baseline JPEG of a face photo, written to $1.
make_face_jpeg() {
  gst-launch-1.0 -q filesrc location="$FACE_PHOTO" ! jpegdec ! videoscale ! videoconvert \
    ! video/x-raw,width=640,height=480 ! jpegenc ! filesink location="$1" || die "cannot make $1"
}

# Feeds JPEG file $1 at 10 frames/s to loopback device $2 in the background;
# the feeder's pid goes to FEEDER_PID. The device accepts readers' format
# requests only once a writer has started, so this waits for that (bounded).
start_jpeg_feeder() {
  gst-launch-1.0 -q multifilesrc location="$1" loop=true \
    caps=image/jpeg,width=640,height=480,framerate=10/1 ! v4l2sink device="$2" &
  FEEDER_PID=$!
  local tries=0
  until v4l2-ctl -d "$2" --get-fmt-video-out 2>/dev/null | grep -q "'JPEG'"; do
    tries=$((tries + 1))
    [ $tries -le 300 ] || die "the feeder of $2 did not start within 30 s"
    kill -0 "$FEEDER_PID" 2>/dev/null || die "the feeder of $2 ended"
    sleep 0.1
  done
  settle_loopback_ring "$2"
}

# v4l2loopback 0.12.7 shrinks a device's buffer ring to the first reader's
# REQBUFS count and takes the other buffers off its list without the list
# lock; a writer queueing at that moment corrupts the list and panics the
# kernel (seen here with the daemon, which requests one buffer). So the ring
# of loopback device $1 is shrunk to one buffer once, while the feeder is
# stopped; readers that request one buffer then change nothing.
settle_loopback_ring() {
  kill -STOP "$FEEDER_PID" || die "cannot stop the feeder of $1"
  # Every thread stopped (state T or t): none is inside an ioctl any more.
  local tries=0 task state
  for task in /proc/"$FEEDER_PID"/task/*/stat; do
    while state="$(sed 's/.*) //' "$task" 2>/dev/null | cut -d' ' -f1)" && [ -n "$state" ] &&
      [ "$state" != T ] && [ "$state" != t ]; do
      tries=$((tries + 1))
      [ $tries -le 100 ] || die "the feeder of $1 did not stop within 10 s"
      sleep 0.1
    done
  done
  /usr/bin/python3 - "$1" <<'PY' || die "cannot shrink the buffer ring of $1"
import fcntl, os, struct, sys
VIDIOC_REQBUFS = 0xC0145608  # struct v4l2_requestbuffers: count, type, memory, capabilities, flags
fd = os.open(sys.argv[1], os.O_RDWR)
try:
    fcntl.ioctl(fd, VIDIOC_REQBUFS, bytearray(struct.pack("<IIII4x", 1, 1, 1, 0)))
finally:
    os.close(fd)
PY
  kill -CONT "$FEEDER_PID"
}

# A blank 640x480 JPEG (nobody in front of the camera), written to $1.
make_blank_jpeg() {
  gst-launch-1.0 -q videotestsrc num-buffers=1 pattern=black ! video/x-raw,width=640,height=480 \
    ! jpegenc ! filesink location="$1" || die "cannot make $1"
}

# Feeds loopback device $1 from a file that the tests may replace at any time
# (rename a new file over it): the feeder reads it again for every frame. It
# starts with the face photo. Sets VM_FEED_JPEG, VM_FACE_JPEG, VM_BLANK_JPEG.
start_switchable_feeder() {
  export VM_FACE_JPEG=/tmp/face.jpg VM_BLANK_JPEG=/tmp/blank.jpg VM_FEED_JPEG=/tmp/feed.jpg
  make_face_jpeg "$VM_FACE_JPEG"
  make_blank_jpeg "$VM_BLANK_JPEG"
  cp "$VM_FACE_JPEG" "$VM_FEED_JPEG"
  start_jpeg_feeder "$VM_FEED_JPEG" "$1"
}

stop_feeder() {
  [ -n "${FEEDER_PID:-}" ] || return 0
  kill "$FEEDER_PID" 2>/dev/null
  wait "$FEEDER_PID" 2>/dev/null
  FEEDER_PID=
}

# Runs the C++ guest tests matching a gtest filter; their XML report goes to
# the results share.
run_guest_tests() {
  local binary="${BIOMETRY_BUILD_DIR:?}/tests/vm/vm_guest_tests"
  [ -x "$binary" ] || die "$binary is missing: build with -DBUILD_VM_TESTS=ON"
  step "running $1"
  "$binary" --gtest_filter="$1" --gtest_output="xml:${VM_RESULTS:?}/$2.xml" ||
    die "guest tests $1"
}

# Runs Python unittest modules (or tests: module.Class.test) from tests/vm/guest/ with Debian's interpreter
# (it has python3-dbusmock) and the end-to-end helpers (harness.py) importable.
run_guest_python() {
  local source="${BIOMETRY_SOURCE_DIR:?}"
  step "running $1"
  (cd "$source/tests/vm/guest" &&
    PYTHONPATH="$source/tests/e2e${PYTHONPATH:+:$PYTHONPATH}" PYTHONDONTWRITEBYTECODE=1 \
      /usr/bin/python3 -m unittest -v "$@") || die "guest tests $1"
}

# The daemon as the service biometryservice.service: the package when the
# build made one (VM_PACKAGE names it), otherwise a unit of this script's own
# running the build tree's daemon with the same paths (settings in
# /etc/biometryservice, logs in /var/log/biometryservice).
install_service() {
  local deb
  deb="$(find "${BIOMETRY_BUILD_DIR:?}" -maxdepth 3 -name 'biometryservice_*.deb' -printf '%T@ %p\n' 2>/dev/null |
    sort -n | tail -1 | cut -d' ' -f2-)"
  if [ -n "$deb" ]; then
    step "installing $deb"
    dpkg -i "$deb" >"$VM_RESULTS/dpkg-install.log" 2>&1 || {
      cat "$VM_RESULTS/dpkg-install.log"
      die "dpkg -i $deb"
    }
    export VM_PACKAGE="$deb"
    return
  fi
  step "no package in the build tree: a unit for the build tree's daemon"
  mkdir -p /etc/biometryservice /var/lib/biometryservice/work
  chmod 0700 /etc/biometryservice
  ln -sfn /etc/biometryservice /var/lib/biometryservice/config
  cat >/etc/systemd/system/biometryservice.service <<EOF
[Unit]
Description=Biometric presence client (build tree)
[Service]
Type=simple
ExecStart=$BIOMETRY_BUILD_DIR/biometryservice
WorkingDirectory=/var/lib/biometryservice/work
# SIGTERM and SIGSEGV both end the daemon with status 1: with that status
# counted as success, only "always" restarts it after a crash.
Restart=always
SuccessExitStatus=1
LogsDirectory=biometryservice
[Install]
WantedBy=multi-user.target
EOF
  systemctl daemon-reload || die "systemctl daemon-reload"
}

# USB cameras of our own (build/tests/vm/vm-uvc-camera) through gadgetfs on
# dummy_hcd, bound by the kernel's uvcvideo driver. The camera's control
# thread must read each SET_CUR's data before the host's next request, which
# it only manages reliably with one guest CPU: the second one goes offline.
load_uvc_drivers() {
  step "loading dummy_hcd, gadgetfs and uvcvideo"
  modprobe dummy_hcd || die "modprobe dummy_hcd"
  modprobe gadgetfs || die "modprobe gadgetfs"
  modprobe uvcvideo || die "modprobe uvcvideo"
  mkdir -p /dev/gadget
  # gadgetfs finds its controller only when mounted after dummy_hcd loaded.
  mount -t gadgetfs gadgetfs /dev/gadget || die "mount gadgetfs"
  [ -e /dev/gadget/dummy_udc ] || die "gadgetfs shows no dummy_udc"
  local cpu
  for cpu in /sys/devices/system/cpu/cpu[1-9]*/online; do
    [ -e "$cpu" ] && echo 0 >"$cpu"
  done
  UVC_CAMERA="${BIOMETRY_BUILD_DIR:?}/tests/vm/vm-uvc-camera"
  [ -x "$UVC_CAMERA" ] || die "$UVC_CAMERA is missing: build with -DBUILD_VM_TESTS=ON"
}

# Pictures for the cameras in directory $1, made from photo $2: face-720.jpg
# (1280x720), face-480.jpg, face.yuyv, face.nv12 and face.grey (640x480 raw
# frames), the photo letterboxed in each.
make_uvc_pictures() {
  local dir="$1" photo="$2" scale="videoconvert ! videoscale add-borders=true"
  mkdir -p "$dir"
  gst-launch-1.0 -q filesrc location="$photo" ! jpegdec ! $scale \
    ! video/x-raw,width=640,height=480,pixel-aspect-ratio=1/1 ! tee name=t \
    t. ! queue ! jpegenc quality=90 ! filesink location="$dir/face-480.jpg" \
    t. ! queue ! videoconvert ! video/x-raw,format=YUY2 ! filesink location="$dir/face.yuyv" \
    t. ! queue ! videoconvert ! video/x-raw,format=NV12 ! filesink location="$dir/face.nv12" \
    t. ! queue ! videoconvert ! video/x-raw,format=GRAY8 ! filesink location="$dir/face.grey" >/dev/null ||
    die "cannot make the 640x480 pictures of $photo"
  gst-launch-1.0 -q filesrc location="$photo" ! jpegdec ! $scale \
    ! video/x-raw,width=1280,height=720,pixel-aspect-ratio=1/1 ! jpegenc quality=90 \
    ! filesink location="$dir/face-720.jpg" >/dev/null || die "cannot make the 1280x720 picture of $photo"
}

# The capture node of the camera whose product name is $1: uvcvideo names both
# its nodes after the camera; the capture node has index 0, the metadata node
# index 1 (there is no udev here to make /dev/v4l/by-id links).
uvc_capture_node() {
  local node
  for node in /sys/class/video4linux/video*; do
    [ "$(cat "$node/name" 2>/dev/null)" = "$1" ] && [ "$(cat "$node/index" 2>/dev/null)" = 0 ] || continue
    echo "/dev/$(basename "$node")"
    return 0
  done
  return 1
}

# Plugs in a camera named $1 that offers the formats in the remaining arguments
# (vm-uvc-camera's FORMAT:WxH=FILE and options) and waits (bounded) for its
# capture node: UVC_DEVICE names it, UVC_CAMERA_PID is the program's pid.
start_uvc_camera() {
  local name="$1" tries=0
  shift
  "$UVC_CAMERA" --name "$name" "$@" 2>>/tmp/uvc-camera.log &
  UVC_CAMERA_PID=$!
  until UVC_DEVICE="$(uvc_capture_node "$name")" && [ -c "$UVC_DEVICE" ]; do
    tries=$((tries + 1))
    if [ $tries -gt 300 ] || ! kill -0 "$UVC_CAMERA_PID" 2>/dev/null; then
      tail -20 /tmp/uvc-camera.log
      dmesg | tail -20
      die "camera \"$name\" did not appear within 30 s"
    fi
    sleep 0.1
  done
  step "camera \"$name\" plugged in as $UVC_DEVICE"
}

# Unplugs the camera started last and waits (bounded) until its nodes are gone.
stop_uvc_camera() {
  [ -n "${UVC_CAMERA_PID:-}" ] || return 0
  local name tries=0
  name="$(cat "/sys/class/video4linux/$(basename "$UVC_DEVICE")/name" 2>/dev/null)"
  kill "$UVC_CAMERA_PID" 2>/dev/null
  wait "$UVC_CAMERA_PID" 2>/dev/null
  UVC_CAMERA_PID=
  while [ -n "$name" ] && uvc_capture_node "$name" >/dev/null; do
    tries=$((tries + 1))
    [ $tries -le 100 ] || die "camera \"$name\" still there 10 s after it was unplugged"
    sleep 0.1
  done
}
