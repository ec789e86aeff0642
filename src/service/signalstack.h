// SPDX-License-Identifier: MIT
// An alternate signal stack for the calling thread, so a stack overflow there still reaches the crash
// handler.
#pragma once

#include <cstddef>

namespace signalstack {

// Room for the crash handler: backtrace() and its unwinder, and write(2),
// with room to spare for a sanitizer's own signal frames (64 KiB was too
// little under ThreadSanitizer). Pages are only taken when touched.
constexpr std::size_t stackBytes = 256 * 1024;

// Installs an alternate signal stack on the thread that constructs it and
// removes it again on destruction (on the same thread). The SIGSEGV handler
// runs on it (SA_ONSTACK), so an overflow of the thread's own stack still
// writes the backtrace file. Each thread needs its own: the setting is per thread.
class ThreadStack {
public:
    ThreadStack();
    ~ThreadStack();
    ThreadStack(const ThreadStack&) = delete;
    ThreadStack& operator=(const ThreadStack&) = delete;

    bool installed() const { return memory != nullptr; }

private:
    void* memory = nullptr;
};

} // namespace signalstack
