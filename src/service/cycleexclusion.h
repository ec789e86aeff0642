// SPDX-License-Identifier: MIT
// A re-entrant exclusion with a bounded wait, for feed cycles started from several threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class CycleExclusion {
public:
    // True when the calling thread now holds the exclusion (again, if it
    // already did); false when another thread held it for the whole bound.
    bool acquire(std::chrono::milliseconds bound);
    void release();

private:
    std::mutex mutex;
    std::condition_variable released;
    std::thread::id owner;
    int depth = 0;
};
