// SPDX-License-Identifier: MIT
// Direct JPEG decoding with libjpeg-turbo, the fast path for camera frames.
#pragma once

#include <cstddef>
#include <cstdint>

#include <opencv2/core.hpp>

namespace fsdk {

enum class JpegOutcome {
    Decoded,
    NotHandled, // not a JPEG, or one the general decoder must take (orientation tags, CMYK)
    Failed, // a JPEG that cannot be decoded
};

// Decodes into a B8G8R8 matrix. Camera frames are baseline JPEGs without
// orientation tags; the general decoder costs about three times as much on them.
JpegOutcome decodeJpeg(const uint8_t* data, size_t size, cv::Mat& bgr);

} // namespace fsdk
