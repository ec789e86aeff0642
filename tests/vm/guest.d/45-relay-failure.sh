#!/bin/bash
# SPDX-License-Identifier: MIT
# The camera under the relay fails mid-stream. A VM of its own: a pipeline
# started after another on the same devices has been seen to crash in the
# v4l2 plugin.
set -u
. "$(dirname "$0")/../guest-lib.sh"
load_video_drivers
run_guest_tests 'RelayOnVivid.CameraFailure*' relay-failure
step "passed"
