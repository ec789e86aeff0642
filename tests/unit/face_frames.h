// SPDX-License-Identifier: MIT
// Camera-like JPEG frames made from the shared face photos.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace testsupport {

// The photos at the given paths (relative to the shared faces directory),
// letterboxed to 640x480 and JPEG-encoded as a webcam would deliver them.
std::vector<std::string> faceFrames(const std::vector<std::string>& photos);

// The JPEG without its Huffman table segments (DHT), as most UVC cameras
// send MJPEG: decoders then use the standard tables, which faceFrames encodes with.
std::string withoutHuffmanTables(const std::string& jpeg);

// The BGR picture in a raw V4L2 layout (YUYV, UYVY, NV12, NV21, YU12, RGB24,
// BGR24, GREY) with lines of bytesPerLine bytes (YU12's chroma lines half
// that), built from OpenCV's BGR to I420 conversion: the reference the
// conversions back are held to.
std::string rawFrame(const cv::Mat& bgr, uint32_t format, int bytesPerLine);

// Width and height of a JPEG image, or 0x0 when it does not decode.
struct ImageSize {
    int width = 0;
    int height = 0;
};
ImageSize decodedSize(const char* data, size_t size);

} // namespace testsupport
