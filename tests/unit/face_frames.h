// SPDX-License-Identifier: MIT
// Camera-like JPEG frames made from the shared face photos.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// The photos at the given paths (relative to the shared faces directory),
// letterboxed to 640x480 and JPEG-encoded as a webcam would deliver them.
std::vector<std::string> faceFrames(const std::vector<std::string>& photos);

// Width and height of a JPEG image, or 0x0 when it does not decode.
struct ImageSize {
    int width = 0;
    int height = 0;
};
ImageSize decodedSize(const char* data, size_t size);

} // namespace testsupport
