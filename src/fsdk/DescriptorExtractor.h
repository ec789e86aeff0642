// SPDX-License-Identifier: MIT
// Turns an aligned 112x112 face into its descriptor.
#pragma once

#include <memory>

#include "Descriptor.h"
#include "Image.h"
#include "Ref.h"
#include "Result.h"

namespace fsdk {

class Networks;

class IDescriptorExtractor : public IRefCounted {
public:
    // warped must be the warper's output; descriptor receives values of unit length.
    virtual FSDKResult extract(const Image& warped, IDescriptor* descriptor) = 0;
};

FSDKResultValue<Ref<IDescriptorExtractor>> createDescriptorExtractor(
    const std::shared_ptr<Networks>& networks);

} // namespace fsdk
