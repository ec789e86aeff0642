#!/bin/bash
# SPDX-License-Identifier: MIT
# The relay's launch line with vivid as the camera and a loopback device as the
# virtual camera: JPEG frames on request while another program watches the
# virtual camera.
set -u
. "$(dirname "$0")/../guest-lib.sh"
load_video_drivers
run_guest_tests 'FrontEnd.Relay*' relay
step "passed"
