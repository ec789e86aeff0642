// SPDX-License-Identifier: MIT
// Sole owner of a video device's file descriptor.
#include "devicefd.h"

#include <utility>

#include "v4l2syscalls.h"

// Makes one object the sole owner of a descriptor: a move hands it over and leaves -1 behind, and
// reset or destruction closes it through the V4L2 call table.
DeviceFd::DeviceFd(int fd)
    : fd(fd)
{
}

DeviceFd::~DeviceFd()
{
    reset();
}

DeviceFd::DeviceFd(DeviceFd&& other) noexcept
    : fd(std::exchange(other.fd, -1))
{
}

DeviceFd& DeviceFd::operator=(DeviceFd&& other) noexcept
{
    // Without this check a self-move would close the descriptor in reset and then take back -1.
    if (this != &other) {
        reset();
        fd = std::exchange(other.fd, -1);
    }
    return *this;
}

int DeviceFd::reset()
{
    if (fd < 0)
        return 0;
    const int result = v4l2Syscalls().close(std::exchange(fd, -1));
    return result;
}
