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

// A JPEG wider or taller than this is refused (Failed) before any pixel
// memory is taken: its header alone can claim 65535 x 65535 pixels, 12 GB of
// BGR rows that the decoder fills even when the data ends after the header.
// No camera or frame file the daemon reads comes near it.
constexpr unsigned maxJpegSide = 8192;

// Decodes into a B8G8R8 matrix. Camera frames are baseline JPEGs without
// orientation tags; the general decoder costs about three times as much on them.
JpegOutcome decodeJpeg(const uint8_t* data, size_t size, cv::Mat& bgr);

} // namespace fsdk
