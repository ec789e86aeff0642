#!/usr/bin/env bash
# Installs everything the daemon, its tests and its demo need on Debian.
# Idempotent and quiet when everything is present. Run as root.
# --for-demo installs only what the daemon, its build and the demo need: lists
# and steps in setup.d/ whose text holds the line "# setup: tests only" (the
# VM's kernel, qemu and dkms, lintian, ...) are left out.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
for_demo=0
case "${1:-}" in
  --for-demo) for_demo=1 ;;
  "") ;;
  *) echo "usage: $0 [--for-demo]" >&2; exit 2 ;;
esac
wanted() { [ "$for_demo" = 0 ] || ! grep -qx "# setup: tests only" "$1"; }

packages=(
  build-essential cmake pkg-config git
  nlohmann-json3-dev libtinyxml2-dev libcurlpp-dev libcurl4-openssl-dev libdbus-1-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-tools
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
  libopencv-dev libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-dbusmock dbus libnotify-bin sudo openssl procps
  # sd_notify: readiness and the watchdog under systemd (src/service/servicenotify.cpp).
  libsystemd-dev
  # SHA-256 of the face models, which biometryservice --version checks (src/util/filehash.cpp).
  libssl-dev
  # The manual pages (docs/man/): scdoc is one small C program made for man pages, with a
  # markup that reads as plain text (pandoc would bring a large toolchain for this alone,
  # help2man only the --help texts).
  scdoc
)
# Further packages named by the stages in setup.d (one name per line in *.packages).
for list in "$here"/setup.d/*.packages; do
  [ -e "$list" ] && wanted "$list" || continue
  while read -r name; do
    [ -n "$name" ] && [ "${name:0:1}" != "#" ] && packages+=("$name")
  done < "$list"
done

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: must run as root to install packages" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  # Nothing boots from this machine's /boot: the kernel for the test VM needs
  # no initramfs of its own, and making one costs half a minute.
  export INITRD=No
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Further set-up steps (model files, ...), each idempotent and quiet.
for step in "$here"/setup.d/*.sh; do
  [ -e "$step" ] && wanted "$step" || continue
  bash "$step"
done
