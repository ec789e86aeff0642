// SPDX-License-Identifier: MIT
// Sole owner of one memory-mapped driver buffer.
#include "devicemapping.h"

#include <utility>

#include <sys/mman.h>

#include "v4l2syscalls.h"

// Unmaps through reset, so any munmap error is dropped here; call reset first where that result
// matters.
DeviceMapping::~DeviceMapping()
{
    reset();
}

DeviceMapping::DeviceMapping(DeviceMapping&& other) noexcept
    : address(std::exchange(other.address, nullptr))
    , length(std::exchange(other.length, 0))
{
}

DeviceMapping& DeviceMapping::operator=(DeviceMapping&& other) noexcept
{
    // Without this check a self-move would unmap the buffer and then take back the address it had
    // just released.
    if (this != &other) {
        reset();
        address = std::exchange(other.address, nullptr);
        length = std::exchange(other.length, 0);
    }
    return *this;
}

DeviceMapping DeviceMapping::map(int fd, size_t length, off_t offset)
{
    DeviceMapping mapping;
    void* address = v4l2Syscalls().mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
    // A null address also counts as failure, because valid() reads null as empty; the returned
    // mapping then owns nothing and errno stays as mmap left it.
    if (address == MAP_FAILED || address == nullptr)
        return mapping;
    mapping.address = static_cast<unsigned char*>(address);
    mapping.length = length;
    return mapping;
}

int DeviceMapping::reset()
{
    if (address == nullptr)
        return 0;
    // Both fields are cleared before munmap runs, so the mapping is empty even when munmap fails.
    const size_t size = std::exchange(length, 0);
    return v4l2Syscalls().munmap(std::exchange(address, nullptr), size);
}
