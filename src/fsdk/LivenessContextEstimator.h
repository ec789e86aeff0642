// SPDX-License-Identifier: MIT
// Context liveness: a second opinion on liveness from a separate, optional model.
#pragma once

#include <string>

#include "Image.h"
#include "Ref.h"
#include "Result.h"
#include "Types.h"

namespace fsdk {

struct LivenessContextEstimation {
    float score = 0.0f; // probability of a live face, 0 to 1
    bool isReal = false;
};

class ILivenessContextEstimator : public IRefCounted {
public:
    virtual FSDKResult estimate(
        const Image& image, const Detection& detection, LivenessContextEstimation& estimation)
        = 0;
};

// The model is read from dataPath; none ships with the engine yet, so this
// normally fails with ModelNotAvailable naming the file it looked for. A model
// placed there must take the same input as the single-frame one (1x3x128x128
// BGR, raw 0-255, the face box widened 2.7 times) and give three class logits,
// class 0 live.
FSDKResultValue<Ref<ILivenessContextEstimator>> createLivenessContextEstimator(const std::string& dataPath);

} // namespace fsdk
