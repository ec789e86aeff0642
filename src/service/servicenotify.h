// SPDX-License-Identifier: MIT
// Start-up and liveness reports to the service manager (sd_notify); no-ops outside systemd.
#pragma once

namespace servicenotify {

// The daemon is up: its first settings cycle has run.
void ready();

// Half the watchdog period the service manager asks for, in milliseconds;
// 0 when it asks for none.
int watchdogSliceMs();

// The watchdog's keep-alive, sent only by a loop that is making progress.
void watchdog();

} // namespace servicenotify
