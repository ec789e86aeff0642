#!/usr/bin/env bash
# The daemon's main job on this machine with the embedded default: a local
# test backend, a mock login manager on a private bus and frames from photo
# files. Installs what is missing, builds, runs for about a minute (DEMO_SECONDS)
# and prints a summary.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh" --for-demo
BUILD_DIR="$root/build" bash "$root/scripts/build.sh"
export BIOMETRY_SOURCE_DIR="$root" BIOMETRY_BUILD_DIR="$root/build"
exec /usr/bin/python3 "$root/scripts/demo.py"
