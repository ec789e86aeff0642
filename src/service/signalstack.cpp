// SPDX-License-Identifier: MIT
// Per-thread alternate signal stacks.
#include "signalstack.h"

#include <csignal>
#include <sys/mman.h>

namespace signalstack {

ThreadStack::ThreadStack()
{
    // On failure the thread simply runs without an alternate stack, and installed() stays false.
    void* area = ::mmap(nullptr, stackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED)
        return;
    stack_t stack {};
    stack.ss_sp = area;
    stack.ss_size = stackBytes;
    // If the stack cannot be installed, the mapping is released at once.
    if (::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(area, stackBytes);
        return;
    }
    // memory is set only after both steps succeed; the destructor relies on it.
    memory = area;
}

ThreadStack::~ThreadStack()
{
    if (memory == nullptr)
        return;
    stack_t stack {};
    // The stack is disabled before it is unmapped, so the thread never points at freed memory.
    stack.ss_flags = SS_DISABLE;
    ::sigaltstack(&stack, nullptr);
    ::munmap(memory, stackBytes);
}

} // namespace signalstack
