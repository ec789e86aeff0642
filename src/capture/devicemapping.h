// SPDX-License-Identifier: MIT
// Sole owner of one memory-mapped driver buffer.
#pragma once

#include <cstddef>

#include <sys/types.h>

// Unmaps (through the V4L2 call table) when it goes out of scope; an empty
// mapping owns nothing.
class DeviceMapping {
public:
    DeviceMapping() = default;
    ~DeviceMapping();
    DeviceMapping(DeviceMapping&& other) noexcept;
    DeviceMapping& operator=(DeviceMapping&& other) noexcept;
    DeviceMapping(const DeviceMapping&) = delete;
    DeviceMapping& operator=(const DeviceMapping&) = delete;

    // Maps length bytes of the device at offset, readable, writable and
    // shared; an empty mapping with errno set when the driver refuses.
    static DeviceMapping map(int fd, size_t length, off_t offset);

    unsigned char* data() const { return address; }
    size_t size() const { return length; }
    bool valid() const { return address != nullptr; }

    // Unmaps now; 0, or -1 with errno from munmap. The mapping is given up
    // either way: a second attempt could only fail the same way.
    int reset();

private:
    unsigned char* address = nullptr;
    size_t length = 0;
};
