// SPDX-License-Identifier: MIT
// One camera frame as it leaves the capture side: its pixel layout, size and bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

// A frame does not own its bytes: they belong to the source (the camera's
// mapped buffer, the relay's frame buffer, a frame file read into memory)
// and stay valid until that source's next capture.
struct VideoFrame {
    uint32_t pixelFormat = 0; // V4L2 fourcc (V4L2_PIX_FMT_*)
    int width = 0; // 0 for compressed frames whose size only the data knows
    int height = 0;
    int bytesPerLine = 0; // of the first plane; 0 for compressed frames
    size_t bytesUsed = 0;
    const uint8_t* data = nullptr;

    bool empty() const { return data == nullptr || bytesUsed == 0; }
};

namespace videoframe {

// "YUYV", "MJPG", ...; unprintable codes as hexadecimal.
std::string fourccText(uint32_t pixelFormat);

// JPEG and MJPEG: the frame's bytes are an encoded image.
bool isCompressed(uint32_t pixelFormat);
// A format this program turns into pixels: JPEG, MJPEG and the raw formats
// YUYV, UYVY, NV12, NV21, YU12, RGB24, BGR24 and GREY.
bool isReadable(uint32_t pixelFormat);
// The readable formats, compressed first, for messages.
const std::vector<uint32_t>& readableFormats();

// The smallest bytes per line of the first plane of a raw frame of this
// width, 0 for compressed or unknown formats.
int minBytesPerLine(uint32_t pixelFormat, int width);
// Bytes a raw frame of this layout needs, 0 for compressed or unknown formats.
size_t rawFrameBytes(uint32_t pixelFormat, int width, int height, int bytesPerLine);

// Why the frame cannot be turned into pixels (too short for its layout, odd
// size for a 4:2:0 layout, unknown format, no bytes), or empty when it can.
std::string whyUnreadable(const VideoFrame& frame);

// The frame's pixels: CV_8UC3 in BGR order for colour formats, CV_8UC1 for
// GREY; a matrix of its own, never sharing the source's bytes. Compressed
// frames are decoded. An empty matrix when the frame is unreadable.
cv::Mat toMat(const VideoFrame& frame);

// The mean luminance (0 to 255) of the frame, from a sample of its pixels;
// negative when the frame is unreadable. Cheap enough to run on every frame
// while a camera's exposure settles.
double brightness(const VideoFrame& frame);

// True when the JPEG carries its own Huffman tables (a DHT segment before the
// scan); cameras that leave them out rely on the standard ones.
bool hasHuffmanTables(const uint8_t* data, size_t size);

// The frame as a JPEG file: a compressed frame with its own Huffman tables as
// it is, any other frame encoded from its pixels. Empty when unreadable.
std::vector<uint8_t> toJpegFile(const VideoFrame& frame);

} // namespace videoframe
