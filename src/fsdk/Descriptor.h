// SPDX-License-Identifier: MIT
// A face descriptor: 512 values of unit length, saved as the "FDSC" byte block.
#pragma once

#include <cstdint>

#include "ISerializableObject.h"
#include "Ref.h"
#include "Result.h"

namespace fsdk {

// Saved layout, all little-endian: bytes 0-3 "FDSC", 4-7 format version,
// 8-11 the number of values, then the values as IEEE float32.
class IDescriptor : public ISerializableObject {
public:
    static constexpr uint32_t formatVersion = 1;
    static constexpr uint32_t length = 512;
    static constexpr size_t savedSize = 12 + 4 * length;

    virtual uint32_t getDescriptorLength() const = 0;
    // Copies getDescriptorLength() values to out.
    virtual void getDescriptor(float* out) const = 0;
    virtual FSDKResult setDescriptor(const float* values, uint32_t count) = 0;
};

FSDKResultValue<Ref<IDescriptor>> createDescriptor();

} // namespace fsdk
