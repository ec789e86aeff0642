// SPDX-License-Identifier: MIT
// Sole owner of a video device's file descriptor.
#pragma once

// Closes the descriptor (through the V4L2 call table) when it goes out of
// scope, so no path leaks it and it cannot be closed twice.
class DeviceFd {
public:
    DeviceFd() = default;
    explicit DeviceFd(int fd);
    ~DeviceFd();
    DeviceFd(DeviceFd&& other) noexcept;
    DeviceFd& operator=(DeviceFd&& other) noexcept;
    DeviceFd(const DeviceFd&) = delete;
    DeviceFd& operator=(const DeviceFd&) = delete;

    int get() const { return fd; }
    bool valid() const { return fd >= 0; }

    // Closes the descriptor now; 0, or -1 with errno from close. The
    // descriptor is given up either way (Linux frees it even when close fails).
    int reset();

private:
    int fd = -1;
};
