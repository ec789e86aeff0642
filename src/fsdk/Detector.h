// SPDX-License-Identifier: MIT
// Face detection: boxes, scores and five landmarks per face, best score first.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Image.h"
#include "Ref.h"
#include "Result.h"
#include "Types.h"

namespace fsdk {

class Networks;

// The faces found in each image of one detector call.
class IFaceDetectionBatch : public IRefCounted {
public:
    virtual size_t getSize() const = 0;
    virtual const std::vector<Detection>& getDetections(size_t imageIndex) const = 0;
    // Empty unless the call asked for DT_LANDMARKS5.
    virtual const std::vector<Landmarks5>& getLandmarks5(size_t imageIndex) const = 0;
};

class IDetector : public IRefCounted {
public:
    // Searches areas[i] of images[i] for at most perImageNum faces each;
    // detectionType combines DetectionType flags.
    virtual FSDKResultValue<Ref<IFaceDetectionBatch>> detect(
        const Image* images, const Rect* areas, size_t count, uint32_t perImageNum, uint32_t detectionType)
        = 0;
};

FSDKResultValue<Ref<IDetector>> createDetector(const std::shared_ptr<Networks>& networks);

} // namespace fsdk
