#!/bin/bash
# SPDX-License-Identifier: MIT
# Camera on a loopback device fed with a face photo as JPEG, and on vivid,
# which substitutes a raw format for JPEG.
set -u
. "$(dirname "$0")/../guest-lib.sh"
load_video_drivers
run_guest_tests 'LoopbackCamera.*:VividCamera.*:FrontEnd.Loopback*:FrontEnd.Vivid*' camera
step "passed"
