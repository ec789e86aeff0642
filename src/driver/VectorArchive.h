// SPDX-License-Identifier: MIT
// Archive over a caller's byte vector: descriptors are saved into it and loaded back from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "IArchive.h"

namespace BiometryDriverEngineImplementation {

class VectorArchive : public fsdk::IArchive {
public:
    explicit VectorArchive(std::vector<uint8_t>& target);

    // Appends to the end of the target.
    bool write(const void* data, size_t size) override;
    // All size bytes from the read position, or nothing and false.
    bool read(void* data, size_t size) override;
    void setSizeHint(size_t hint) override;

private:
    std::vector<uint8_t>& target;
    size_t position = 0;
};

} // namespace BiometryDriverEngineImplementation
