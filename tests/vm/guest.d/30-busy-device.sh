#!/bin/bash
# SPDX-License-Identifier: MIT
# A device that another process is streaming from: the camera's open and the
# front-end's readiness probe are refused, and the probe passes once it stops.
set -u
. "$(dirname "$0")/../guest-lib.sh"
load_video_drivers
run_guest_tests 'BusyDevice.*:FrontEnd.Probe*' busy-device
step "passed"
