#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Boots a throw-away VM (qemu emulation, Debian's kernel, a busybox initramfs)
# that sees the host's root read-only under a tmpfs overlay, runs one command
# in it as root and returns that command's exit status.
#
#   run-vm.sh [--results DIR] [--timeout SECONDS] [--memory MB] [--kernel VERSION] [--systemd]
#             [--cpu MODEL] -- COMMAND [ARG...]
#
# --systemd boots the overlay root with systemd as PID 1 (systemd-root.sh) and
# runs COMMAND as a service of it, once logind and the system bus are up.
# --cpu names qemu's CPU model (default: "max", with systemd "Nehalem").
#
# COMMAND runs in the current directory (as the guest sees it, i.e. the same
# path) with PATH, HOME=/root, every BIOMETRY_* and VM_* variable of the caller,
# and VM_RESULTS naming a directory that is shared read-write with the host
# (DIR, or a temporary one removed afterwards). The sanitizers' *SAN_OPTIONS and
# GST_DEBUG pass too. The guest has no network.
# Exit status: the command's; 124 on timeout; 125 when the VM itself failed.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

results="" timeout=240 memory=2048 kernel="" systemd=0 cpu=""
while [ $# -gt 0 ]; do
  case "$1" in
  --results) results="$2"; shift 2 ;;
  --timeout) timeout="$2"; shift 2 ;;
  --memory) memory="$2"; shift 2 ;;
  --kernel) kernel="$2"; shift 2 ;;
  --systemd) systemd=1; shift ;;
  --cpu) cpu="$2"; shift 2 ;;
  --) shift; break ;;
  *) echo "run-vm: unknown option $1" >&2; exit 125 ;;
  esac
done
[ $# -gt 0 ] || { echo "run-vm: no command given" >&2; exit 125; }

# The newest installed kernel that has its modules (vivid among them).
if [ -z "$kernel" ]; then
  for image in $(ls -1v /boot/vmlinuz-* 2>/dev/null | tac); do
    version="${image#/boot/vmlinuz-}"
    if [ -d "/lib/modules/$version/kernel/fs/9p" ]; then kernel="$version"; break; fi
  done
fi
if [ -z "$kernel" ] || [ ! -r "/boot/vmlinuz-$kernel" ]; then
  echo "run-vm: no readable kernel with modules under /boot and /lib/modules" >&2
  exit 125
fi

work="$(mktemp -d /tmp/biometry-vm.XXXXXX)"
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
if [ -z "$results" ]; then results="$work/results"; fi
mkdir -p "$results"
results="$(cd "$results" && pwd)"
case "$results$PWD" in
*[[:space:]]*) echo "run-vm: paths with blanks cannot pass the kernel command line" >&2; exit 125 ;;
esac
rm -f "$results/status" "$results/job.sh"

# Initramfs: busybox, our init, and the modules that reach the 9p shares and
# the overlay, in load order. It takes well under a second, so it is never cached.
initrd="$work/initrd"
mkdir -p "$initrd/bin" "$initrd/modules" "$initrd/dev" "$initrd/proc" "$initrd/sys"
cp /bin/busybox "$initrd/bin/busybox"
cp "$here/init.sh" "$initrd/init"
cp "$here/systemd-root.sh" "$initrd/systemd-root.sh"
chmod 0755 "$initrd/init"
: >"$initrd/modules/order"
while read -r verb path _; do
  [ "$verb" = insmod ] || continue
  name="$(basename "$path")"
  case "$name" in
  *.ko.xz) xz -dc "$path" >"$initrd/modules/${name%.xz}"; name="${name%.xz}" ;;
  *.ko.zst) zstd -qdc "$path" >"$initrd/modules/${name%.zst}"; name="${name%.zst}" ;;
  *) cp "$path" "$initrd/modules/$name" ;;
  esac
  grep -qxF "$name" "$initrd/modules/order" || echo "$name" >>"$initrd/modules/order"
done < <(for module in virtio_pci 9pnet_virtio 9p overlay; do
  modprobe -S "$kernel" --show-depends "$module"
done)
(cd "$initrd" && find . | cpio -o -H newc --quiet | gzip -1) >"$work/initrd.cpio.gz"

# The job the guest's init runs in its chroot.
{
  echo "export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
  echo "export HOME=/root LANG=C.UTF-8"
  echo "export VM_RESULTS=$(printf '%q' "$results")"
  while IFS='=' read -r name _; do
    case "$name" in
    BIOMETRY_* | VM_* | ?SAN_OPTIONS | GST_DEBUG)
      [ "$name" = VM_RESULTS ] || echo "export $name=$(printf '%q' "${!name}")" ;;
    esac
  done < <(env)
  echo "cd $(printf '%q' "$PWD") || exit 125"
  printf 'exec'
  printf ' %q' "$@"
  echo
} >"$results/job.sh"

append="console=ttyS0 quiet loglevel=3 panic=-1 rdinit=/init vm.share=$results"
default_cpu=max
if [ "$systemd" = 1 ]; then
  append="$append vm.init=systemd systemd.unit=vm-job.target systemd.show_status=false"
  # The face engine's vector code ran about ten times slower on an emulated
  # CPU with AVX2 than on one without it (57 s against 5.5 s per frame).
  default_cpu=Nehalem
fi
cpu="${cpu:-$default_cpu}"

# KVM is not used: on the machines we run on it cannot boot a stock kernel,
# while emulation boots it to user space in a few seconds. The console is
# passed on line by line, so a slow guest's progress shows as it happens.
set +e
timeout -k 10 "$timeout" qemu-system-x86_64 \
  -accel tcg -cpu "$cpu" -smp 2 -m "$memory" \
  -nodefaults -no-reboot -display none -monitor none -serial stdio \
  -kernel "/boot/vmlinuz-$kernel" -initrd "$work/initrd.cpio.gz" \
  -append "$append" \
  -fsdev local,id=hostroot,path=/,readonly=on,security_model=none,multidevs=remap \
  -device virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot \
  -fsdev local,id=results,path="$results",security_model=none \
  -device virtio-9p-pci,fsdev=results,mount_tag=results \
  </dev/null | stdbuf -oL tr -d '\r'
qemu_status=${PIPESTATUS[0]}
set -e

if [ "$qemu_status" = 124 ]; then
  echo "run-vm: the VM did not finish within $timeout s" >&2
  exit 124
fi
if [ ! -s "$results/status" ]; then
  echo "run-vm: the VM ended (qemu status $qemu_status) without the command's exit status" >&2
  exit 125
fi
exit "$(cat "$results/status")"
