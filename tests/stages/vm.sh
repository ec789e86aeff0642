#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Test stage: the capture code against the kernel's own V4L2 drivers (vivid,
# v4l2loopback) in a throw-away VM. Each script in tests/vm/guest.d/ runs in a
# fresh VM of its own, so a driver or pipeline left broken by one cannot spoil
# the next. Skips itself with one line on a machine that cannot run the VM.
# VM=0 skips it on purpose; VM_ONLY=<pattern> runs only matching guest scripts.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
export BIOMETRY_SOURCE_DIR="$root"
export BIOMETRY_BUILD_DIR="${BIOMETRY_BUILD_DIR:-${BUILD_DIR:-$root/build}}"

skip() {
  echo "vm: skipped: $*"
  exit 0
}
[ "${VM:-1}" != "0" ] || skip "VM=0"
[ "$(uname -m)" = x86_64 ] || skip "the VM needs an x86_64 host, this is $(uname -m)"
command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is not installed"
qemu-system-x86_64 -accel help 2>/dev/null | grep -qx tcg || skip "this qemu cannot emulate (no tcg)"
ls /boot/vmlinuz-* >/dev/null 2>&1 || skip "no kernel image under /boot"
[ "$(id -u)" = 0 ] || skip "the VM's host-root share needs root"

# The guest shares the host's GStreamer registry through the read-only root;
# bringing it up to date here saves a plugin scan under emulation in every VM.
gst-inspect-1.0 >/dev/null 2>&1 || true

out="$BIOMETRY_BUILD_DIR/vm-results"
rm -rf "$out"
mkdir -p "$out"
cd "$root"
failed=()
stage_start=$(date +%s)
for script in tests/vm/guest.d/*.sh; do
  name="$(basename "$script" .sh)"
  # shellcheck disable=SC2254 # VM_ONLY is a pattern on purpose
  case "$name" in ${VM_ONLY:-*}) ;; *) continue ;; esac
  echo "-- vm: $name"
  start=$(date +%s)
  # A script with the line "# vm-init: systemd" runs with systemd as PID 1.
  vm_options=()
  if grep -qx "# vm-init: systemd" "$script"; then vm_options=(--systemd --timeout 1200); fi
  # A line "# vm-options: ..." adds run-vm.sh options (a longer timeout, say).
  more_options=()
  read -r -a more_options < <(sed -n "s/^# vm-options: //p" "$script" | head -1) || true
  vm_options+=("${more_options[@]}")
  for attempt in 1 2; do
    set +e
    tests/vm/run-vm.sh "${vm_options[@]}" --results "$out/$name" -- bash "$script" 2>&1 | tee "$out/$name.log"
    status=${PIPESTATUS[0]}
    set -e
    # A guest kernel panic is a fault of the guest's drivers (v4l2loopback has
    # known races), never of the programs under test: that one VM runs again,
    # once, and its log is kept beside the new one.
    [ "$status" != 0 ] && [ "$attempt" = 1 ] && grep -q "Kernel panic - not syncing" "$out/$name.log" || break
    mv "$out/$name.log" "$out/$name.panic.log"
    echo "-- vm: $name: the guest kernel panicked (log: $out/$name.panic.log); running it once more"
  done
  took=$(($(date +%s) - start))
  [ ! -s "$out/$name/figures.txt" ] || sed "s/^/-- vm: $name: /" "$out/$name/figures.txt"
  if [ "$status" = 0 ]; then
    echo "-- vm: $name passed in $took s"
  else
    echo "-- vm: $name FAILED (status $status) in $took s; log: $out/$name.log"
    failed+=("$name")
  fi
done
echo "-- vm: stage took $(($(date +%s) - stage_start)) s"
if [ ${#failed[@]} -gt 0 ]; then
  echo "vm: failed: ${failed[*]}"
  exit 1
fi
