// SPDX-License-Identifier: MIT
// Start-up and liveness reports to the service manager.
#include "servicenotify.h"

#include <climits>
#include <cstdint>

#include <systemd/sd-daemon.h>

namespace servicenotify {

void ready()
{
    sd_notify(0, "READY=1");
}

int watchdogSliceMs()
{
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0)
        return 0;
    // Two keep-alives per period leave a whole half period of slack.
    const uint64_t ms = usec / 2000;
    if (ms < 1)
        return 1;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

void watchdog()
{
    sd_notify(0, "WATCHDOG=1");
}

} // namespace servicenotify
