#!/bin/busybox sh
# SPDX-License-Identifier: MIT
# The VM's /init: mounts the host's root read-only under a throw-away tmpfs
# overlay, mounts the read-write results share, runs the job the host wrote
# there in a chroot, stores its exit status beside it and powers off. With
# vm.init=systemd on the kernel command line it hands the same root to systemd
# instead, which runs the job as a service (systemd-root.sh).

/bin/busybox --install -s /bin
mount -t devtmpfs devtmpfs /dev
# The initramfs has no /dev/console node, so the kernel gave us no stdio.
exec </dev/console >/dev/console 2>&1
mount -t proc proc /proc
mount -t sysfs sysfs /sys

fail() {
  echo "vm-init: $*"
  poweroff -f
}

share= init=
for word in $(cat /proc/cmdline); do
  case "$word" in
  vm.share=*) share="${word#vm.share=}" ;;
  vm.init=*) init="${word#vm.init=}" ;;
  esac
done
[ -n "$share" ] || fail "no vm.share= on the kernel command line"

while read -r module; do
  insmod "/modules/$module" || fail "insmod $module failed"
done </modules/order

mkdir -p /lower /rw /newroot
# cache=loose is safe for the read-only host root and makes exec and dynamic
# linking over 9p several times faster.
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,cache=loose,ro hostroot /lower ||
  fail "cannot mount the host root"
mount -t tmpfs -o mode=0755 tmpfs /rw
mkdir -p /rw/upper /rw/work
mount -t overlay -o lowerdir=/lower,upperdir=/rw/upper,workdir=/rw/work overlay /newroot ||
  fail "cannot mount the overlay root"
mount -t proc proc /newroot/proc
mount -t sysfs sysfs /newroot/sys
mount -t devtmpfs devtmpfs /newroot/dev
mkdir -p /newroot/dev/pts /newroot/dev/shm
mount -t devpts devpts /newroot/dev/pts
mount -t tmpfs tmpfs /newroot/dev/shm
# /tmp stays part of the overlay: the host's files there (a checkout under
# /tmp, say) remain visible, and what the guest writes goes to the tmpfs layer.
mount -t tmpfs tmpfs /newroot/run
# Last, so that none of the mounts above hides it (it usually lives in /tmp).
mkdir -p "/newroot$share"
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 results "/newroot$share" ||
  fail "cannot mount the results share"
hostname biometry-vm

if [ "$init" = systemd ]; then
  . /systemd-root.sh
  prepare_systemd_root /newroot "$share"
  # systemd mounts what it needs itself and keeps the mounts it finds.
  exec switch_root /newroot /lib/systemd/systemd
fi

ip link set lo up 2>/dev/null

# bash: the job was written with bash's printf %q quoting.
chroot /newroot /bin/bash "$share/job.sh"
echo "$?" >"/newroot$share/status"
sync
poweroff -f
