// SPDX-License-Identifier: MIT
// The face driver's interface as the biometry service sees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "BiometryDriverTypes.h"
#include "videoframe.h"

namespace BiometryDriver {

// Objects are deleted through their concrete type, hence no virtual destructor.
class AbstractExtractor {
public:
    // initParams must hold "dataPath", the face engine's model directory.
    virtual Result init(std::map<std::string, std::string>* initParams) = 0;
    // data holds one encoded image of size bytes.
    virtual FaceDescriptorResult getFaceDescriptors(uint8_t* data, size_t size) = 0;
    // Frees the descriptor arrays of result; call once per returned result.
    virtual void faceDescriptorResultDispose(FaceDescriptorResult result) = 0;
    // One camera frame in the layout it came in: compressed frames are
    // decoded, raw ones converted straight to pixels.
    virtual FaceDescriptorResult getFaceDescriptors(const VideoFrame& frame) = 0;

protected:
    ~AbstractExtractor() = default;
};

} // namespace BiometryDriver
