// SPDX-License-Identifier: MIT
// Shared pieces of the face engine tests: the installed models, real photos, synthetic frames.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "BiometryDriver.h"

namespace facetest {

// The model directory the set-up script fills (BIOMETRY_MODELS_DIR overrides it).
std::string modelsDir();
// A photo under the shared faces directory, e.g. "obama/obama_1.jpg".
std::string facePath(const std::string& relative);
std::vector<uint8_t> readBytes(const std::string& path);
std::vector<uint8_t> encode(const cv::Mat& bgr, const std::string& extension);

// A driver ready for use; fails the calling test when the models are missing.
class ReadyExtractor {
public:
    ReadyExtractor();
    ~ReadyExtractor();
    BiometryDriver::Extractor& operator*() { return extractor; }
    BiometryDriver::Extractor* operator->() { return &extractor; }
    bool ready() const { return started; }

    // Runs the driver on bytes and disposes the result once the caller's copy is taken.
    struct Outcome {
        int errCode = 0;
        std::string message;
        int detectionsCount = 0;
        std::vector<BiometryDriver::FaceDescriptorData> faces; // descriptor pointers cleared
        std::vector<std::vector<uint8_t>> blocks; // the descriptor bytes of each face
    };
    Outcome run(std::vector<uint8_t> bytes);
    // The same for one camera frame in its own layout.
    Outcome run(const VideoFrame& frame);

private:
    Outcome collect(BiometryDriver::FaceDescriptorResult result);

    BiometryDriver::Extractor extractor;
    bool started = false;
};

// The unit descriptor values stored in a saved descriptor block.
std::vector<float> descriptorValues(const std::vector<uint8_t>& block);
double cosine(const std::vector<float>& a, const std::vector<float>& b);

// A frame of tiles, each one a face cut out of a different single-person photo.
cv::Mat tiledFaces(int columns, int rows, int tileSize);

} // namespace facetest
