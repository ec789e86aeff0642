// SPDX-License-Identifier: MIT
// Byte sink and source through which serialisable objects (descriptors) are saved and loaded.
#pragma once

#include <cstddef>

namespace fsdk {

class IArchive {
public:
    virtual bool write(const void* data, size_t size) = 0;
    virtual bool read(void* data, size_t size) = 0;
    // How many bytes the object is about to write, for sinks that can reserve.
    virtual void setSizeHint(size_t hint) = 0;
    virtual ~IArchive() = default;
};

} // namespace fsdk
