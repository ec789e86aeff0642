// SPDX-License-Identifier: MIT
// Single-frame liveness: how likely the face in one colour frame is a live person.
#pragma once

#include <memory>

#include "Image.h"
#include "Ref.h"
#include "Result.h"
#include "Types.h"

namespace fsdk {

class Networks;

struct LivenessRGBEstimation {
    float score = 0.0f; // probability of a live face, 0 to 1
    bool isReal = false;
};

class ILivenessRGBEstimator : public IRefCounted {
public:
    // isReal compares the score with qualityThreshold, or with 0.5 when it is negative.
    virtual FSDKResult estimate(const Image& image, const Detection& detection, const Landmarks5& landmarks,
        LivenessRGBEstimation& estimation, float qualityThreshold = -1.0f)
        = 0;
};

FSDKResultValue<Ref<ILivenessRGBEstimator>> createLivenessRGBEstimator(
    const std::shared_ptr<Networks>& networks);

} // namespace fsdk
