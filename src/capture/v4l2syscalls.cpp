// SPDX-License-Identifier: MIT
// The system's V4L2 call table and the switch that lets another one stand in.
#include "v4l2syscalls.h"

#include <atomic>
#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

bool isVideoDevice(const struct stat& st)
{
    return S_ISCHR(st.st_mode) && major(st.st_rdev) == videoDeviceMajor;
}

int systemOpen(const char* path, int flags)
{
    // O_NONBLOCK|O_NOCTTY keep an unexpected node from blocking or becoming
    // our terminal in the moment before it is checked; then the check runs
    // on what was really opened, so a swap after the path check is refused too.
    const int fd = ::open(path, flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return fd;
    struct stat st { };
    if (::fstat(fd, &st) != 0 || !isVideoDevice(st)) {
        ::close(fd);
        errno = ENODEV;
        return -1;
    }
    if ((flags & O_NONBLOCK) == 0) {
        const int status = ::fcntl(fd, F_GETFL);
        if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) < 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return -1;
        }
    }
    return fd;
}

int systemStat(const char* path, struct stat* st)
{
    return ::stat(path, st);
}

int systemIoctl(int fd, unsigned long request, void* arg)
{
    int result;
    // A signal may interrupt a request that waits.
    do {
        result = ::ioctl(fd, request, arg);
    } while (result == -1 && errno == EINTR);
    return result;
}

int systemPoll(struct pollfd* fds, nfds_t count, int timeoutMs)
{
    // A signal does not stretch the wait: it goes on for what is left of it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int result;
    for (;;) {
        result = ::poll(fds, count, timeoutMs);
        if (result != -1 || errno != EINTR)
            break;
        if (timeoutMs < 0)
            continue;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now())
                              .count();
        timeoutMs = left > 0 ? static_cast<int>(left) : 0;
    }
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

const V4l2Syscalls systemTable { systemOpen, systemIoctl, systemMmap, systemMunmap, systemClose, systemStat,
    systemPoll };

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

std::string notVideoDevice(const std::string& path)
{
    struct stat st { };
    if (v4l2Syscalls().stat(path.c_str(), &st) != 0)
        return std::string();
    if (isVideoDevice(st))
        return std::string();
    if (S_ISREG(st.st_mode))
        return "a regular file";
    if (S_ISDIR(st.st_mode))
        return "a directory";
    if (S_ISCHR(st.st_mode))
        return "a character device of major " + std::to_string(major(st.st_rdev));
    if (S_ISBLK(st.st_mode))
        return "a block device";
    return "not a character device";
}
