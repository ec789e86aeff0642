// SPDX-License-Identifier: MIT
// Re-entrant exclusion built on a plain mutex and a condition variable (no
// timed mutex: their clock-based lock calls are invisible to some sanitizers).
#include "cycleexclusion.h"

bool CycleExclusion::acquire(std::chrono::milliseconds bound)
{
    std::unique_lock<std::mutex> lock(mutex);
    const std::thread::id me = std::this_thread::get_id();
    if (depth > 0 && owner == me) {
        ++depth;
        return true;
    }
    if (!released.wait_for(lock, bound, [this] { return depth == 0; }))
        return false;
    owner = me;
    depth = 1;
    return true;
}

void CycleExclusion::release()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (depth == 0 || owner != std::this_thread::get_id())
            return;
        if (--depth > 0)
            return;
        owner = std::thread::id();
    }
    released.notify_one();
}
