// SPDX-License-Identifier: MIT
// The system's V4L2 call table and the switch that lets another one stand in.
#include "v4l2syscalls.h"

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

int systemOpen(const char* path, int flags)
{
    return ::open(path, flags | O_CLOEXEC);
}

int systemIoctl(int fd, unsigned long request, void* arg)
{
    int result;
    // A signal may interrupt a blocking request (DQBUF waits for a frame).
    do {
        result = ::ioctl(fd, request, arg);
    } while (result == -1 && errno == EINTR);
    return result;
}

void* systemMmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    return ::mmap(addr, length, prot, flags, fd, offset);
}

int systemMunmap(void* addr, size_t length)
{
    return ::munmap(addr, length);
}

int systemClose(int fd)
{
    return ::close(fd);
}

const V4l2Syscalls systemTable { systemOpen, systemIoctl, systemMmap, systemMunmap, systemClose };

std::atomic<const V4l2Syscalls*> current { &systemTable };

} // namespace

const V4l2Syscalls& v4l2Syscalls()
{
    return *current.load(std::memory_order_acquire);
}

const V4l2Syscalls* setV4l2Syscalls(const V4l2Syscalls* table)
{
    return current.exchange(table != nullptr ? table : &systemTable, std::memory_order_acq_rel);
}
