#!/usr/bin/env bash
# Makes sure every installed kernel that the test VM may boot has the
# v4l2loopback module: dkms builds it when a kernel or the module package is
# installed, but not for a kernel whose headers came later, nor again after
# the module file was lost. Idempotent, quiet.
# setup: tests only
set -euo pipefail
command -v dkms >/dev/null || exit 0
for modules in /lib/modules/*; do
  [ -d "$modules/kernel/drivers/media/test-drivers/vivid" ] || continue
  version="$(basename "$modules")"
  [ -d "/usr/src/linux-headers-$version" ] || continue
  [ -z "$(find "$modules" -name 'v4l2loopback.ko*' -print -quit)" ] || continue
  for source in /usr/src/v4l2loopback-*; do
    [ -d "$source" ] || continue
    echo "setup: building v4l2loopback for kernel $version"
    # --force: dkms may still list it as installed after the file went away.
    dkms install --force "v4l2loopback/${source#/usr/src/v4l2loopback-}" -k "$version" >/dev/null
  done
done
