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

# Runs a Python unittest module from tests/vm/guest/ with Debian's interpreter
# (it has python3-dbusmock) and the end-to-end helpers (harness.py) importable.
run_guest_python() {
  local source="${BIOMETRY_SOURCE_DIR:?}"
  step "running $1"
  (cd "$source/tests/vm/guest" &&
    PYTHONPATH="$source/tests/e2e${PYTHONPATH:+:$PYTHONPATH}" PYTHONDONTWRITEBYTECODE=1 \
      /usr/bin/python3 -m unittest -v "$1") || die "guest tests $1"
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
