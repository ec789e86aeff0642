// SPDX-License-Identifier: MIT
// Byte vector archive for saving and loading descriptors.
#include "VectorArchive.h"

#include <cstring>

namespace BiometryDriverEngineImplementation {

// Only a reference is kept, so the vector must outlive the archive; reads start at position 0.
VectorArchive::VectorArchive(std::vector<uint8_t>& target)
    : target(target)
{
}

bool VectorArchive::write(const void* data, size_t size)
{
    // An empty write succeeds even with null data.
    if (size == 0)
        return true;
    if (data == nullptr)
        return false;
    const auto* bytes = static_cast<const uint8_t*>(data);
    target.insert(target.end(), bytes, bytes + size);
    return true;
}

bool VectorArchive::read(void* data, size_t size)
{
    // Tested as remaining bytes so that position + size cannot wrap; on any failure the position
    // stays put.
    if (position > target.size() || target.size() - position < size)
        return false;
    if (size == 0)
        return true;
    if (data == nullptr)
        return false;
    std::memcpy(data, target.data() + position, size);
    position += size;
    return true;
}

// The hint is ignored; insert grows the vector as needed.
void VectorArchive::setSizeHint(size_t) { }

} // namespace BiometryDriverEngineImplementation
