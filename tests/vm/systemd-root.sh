# SPDX-License-Identifier: MIT
# Sourced by the VM's /init (busybox sh) before it hands the overlay root to
# systemd: the changes, all in the overlay's tmpfs layer, that let the host's
# root boot as a machine of its own, quickly, straight into the guest job.
#
# The job runs as vm-job.service, started by vm-job.target, which the kernel
# command line names (systemd.unit=vm-job.target). Its output goes to the
# console; its exit status goes to the results share as the plain init's does,
# then the guest powers off at once.

prepare_systemd_root() {
  local root="$1" share="$2" units="$1/etc/systemd/system" unit

  # Docker's marker: with it systemd believes it runs in a container and
  # ignores the kernel command line.
  rm -f "$root/.dockerenv"
  # Docker's ban on starting services from packages' scripts: on a real
  # machine dpkg's scripts start, restart and stop units.
  rm -f "$root/usr/sbin/policy-rc.d"

  # Debian's rule empties /tmp at boot; over 9p that is slow, and the host's
  # files there (a checkout under /tmp) must stay visible.
  mkdir -p "$root/etc/tmpfiles.d"
  echo "d /tmp 1777 root root -" >"$root/etc/tmpfiles.d/tmp.conf"

  # What a test boot does not need and emulation makes slow: network, time
  # sync, timers, database rebuilds keyed to /usr's age, the first-boot
  # prompts, the host's enabled daemons and log-ins on the consoles.
  mkdir -p "$units"
  for unit in systemd-networkd.service systemd-networkd.socket systemd-resolved.service \
    networking.service systemd-timesyncd.service systemd-time-wait-sync.service timers.target \
    systemd-hwdb-update.service ldconfig.service systemd-journal-catalog-update.service \
    systemd-update-done.service systemd-firstboot.service systemd-machine-id-commit.service \
    systemd-pstore.service systemd-binfmt.service proc-sys-fs-binfmt_misc.automount \
    getty.target serial-getty@ttyS0.service getty@tty1.service console-getty.service \
    apt-daily.service apt-daily-upgrade.service man-db.service e2scrub_reap.service \
    postgresql.service cron.service ssh.service remote-fs.target \
    systemd-random-seed.service systemd-sysusers.service systemd-update-utmp.service \
    modprobe@drm.service modprobe@dm_mod.service modprobe@loop.service modprobe@fuse.service \
    dev-hugepages.mount sys-kernel-debug.mount sys-kernel-tracing.mount \
    sys-fs-fuse-connections.mount sys-kernel-config.mount systemd-journal-flush.service; do
    ln -sfn /dev/null "$units/$unit"
  done
  # Generators run before any unit, one process each over 9p: none of them
  # has anything to find here (no fstab, disks, init scripts or gettys).
  mkdir -p "$root/etc/systemd/system-generators"
  for unit in "$root"/usr/lib/systemd/system-generators/*; do
    ln -sfn /dev/null "$root/etc/systemd/system-generators/${unit##*/}"
  done
  # The journal stays in memory: nothing is flushed to the overlay's /var.
  mkdir -p "$root/etc/systemd/journald.conf.d"
  printf '[Journal]\nStorage=volatile\n' >"$root/etc/systemd/journald.conf.d/vm.conf"

  # A lid switch the tests close must not suspend the guest.
  mkdir -p "$root/etc/systemd/logind.conf.d"
  printf '[Login]\nHandleLidSwitch=ignore\nHandleLidSwitchExternalPower=ignore\nHandleLidSwitchDocked=ignore\n' \
    >"$root/etc/systemd/logind.conf.d/vm.conf"

  # The job itself: its status file and the power-off follow it in every case.
  mkdir -p "$root/usr/local/sbin"
  cat >"$root/usr/local/sbin/vm-job" <<EOF
#!/bin/bash
echo "vm-job: started at \$(cut -d' ' -f1 /proc/uptime) s of guest uptime"
bash $share/job.sh </dev/null
echo "\$?" >$share/status
sync
systemctl poweroff --force --force
EOF
  chmod 0755 "$root/usr/local/sbin/vm-job"

  cat >"$units/vm-job.service" <<EOF
[Unit]
Description=Guest test job
Wants=dbus.service systemd-logind.service systemd-udev-trigger.service
After=basic.target dbus.service systemd-logind.service systemd-udev-trigger.service systemd-udev-settle.service
# A boot that never reaches the job ends the VM instead of the host's timeout.
JobTimeoutSec=300
JobTimeoutAction=poweroff-force

[Service]
Type=simple
ExecStart=/usr/local/sbin/vm-job
StandardInput=null
StandardOutput=tty
StandardError=tty
TTYPath=/dev/console
TTYReset=no
TTYVHangup=no
EOF

  cat >"$units/vm-job.target" <<EOF
[Unit]
Description=Guest test job and only what it needs
Requires=basic.target
Wants=vm-job.service
After=basic.target
AllowIsolate=yes
EOF
}
