// SPDX-License-Identifier: MIT
// The face driver's result records: outcome, and per face its box, score, descriptor and estimations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace BiometryDriver {

struct Result {
    int errCode = 0;
    std::wstring Message;
};

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// Copies share the descriptor array; the driver's faceDescriptorResultDispose
// frees it, once, for the result that came back from getFaceDescriptors.
struct FaceDescriptorData {
    float detectionScore = 0.0f;
    Rect rect;
    uint8_t* descriptor = nullptr;
    size_t descriptorSize = 0;
    std::map<std::string, float> estimations; // "flyf", "rand", "rgba"
};

struct FaceDescriptorResult : Result {
    int detectionsCount = 0; // may exceed data.size() when processing stopped on an error
    std::vector<FaceDescriptorData> data;
};

} // namespace BiometryDriver
