// SPDX-License-Identifier: MIT
// Alignment of a detected face onto the 112x112 layout the descriptor model expects.
#pragma once

#include "Image.h"
#include "Ref.h"
#include "Result.h"
#include "Types.h"

namespace fsdk {

class IWarper : public IRefCounted {
public:
    static constexpr int warpedSize = 112;

    // The similarity transform (rotation, uniform scale, shift) that brings the
    // five landmarks closest, in the least-squares sense, to their reference places.
    virtual Transformation createTransformation(
        const Detection& detection, const Landmarks5& landmarks) const = 0;
    virtual FSDKResult warp(
        const Image& image, const Transformation& transformation, Image& warped) const = 0;
};

FSDKResultValue<Ref<IWarper>> createWarper();

} // namespace fsdk
