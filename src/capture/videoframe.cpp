// SPDX-License-Identifier: MIT
// One camera frame as it leaves the capture side: layouts, conversion to pixels, JPEG files.
#include "videoframe.h"

#include <algorithm>
#include <cstdio>

#include <linux/videodev2.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace videoframe {

namespace {

// A 4:2:0 layout: chroma at half the width and half the height.
bool isHalfHeightChroma(uint32_t pixelFormat)
{
    // Chroma of these formats has h/2 rows, so whyUnreadable demands an even width and height for
    // them.
    return pixelFormat == V4L2_PIX_FMT_NV12 || pixelFormat == V4L2_PIX_FMT_NV21
        || pixelFormat == V4L2_PIX_FMT_YUV420;
}

// A matrix header over the frame's bytes (no copy); rows of the first plane.
cv::Mat firstPlane(const VideoFrame& frame, int type)
{
    // The matrix is only a view: it must not outlive the frame's buffer. The const_cast only
    // satisfies cv::Mat's constructor, and callers only read through the view.
    return cv::Mat(frame.height, frame.width, type, const_cast<uint8_t*>(frame.data),
        static_cast<size_t>(frame.bytesPerLine));
}

cv::Mat decodeCompressed(const VideoFrame& frame, int flags)
{
    // cv::Mat sizes are int, so a larger buffer gives an empty result instead of a truncated
    // length.
    if (frame.bytesUsed > static_cast<size_t>(INT32_MAX))
        return cv::Mat();
    try {
        const cv::Mat encoded(
            1, static_cast<int>(frame.bytesUsed), CV_8UC1, const_cast<uint8_t*>(frame.data));
        // imdecode returns an empty matrix on data it cannot decode; exceptions are caught as
        // well.
        return cv::imdecode(encoded, flags);
    } catch (const cv::Exception&) {
        return cv::Mat();
    }
}

cv::Mat convertRaw(const VideoFrame& frame)
{
    const int w = frame.width;
    const int h = frame.height;
    const size_t stride = static_cast<size_t>(frame.bytesPerLine);
    // Planar chroma follows h lines of luma at the same stride. Example: 640x480 with stride 640
    // puts chroma at byte 307200. Only planar cases use this pointer.
    const uint8_t* chroma = frame.data + stride * static_cast<size_t>(h);
    cv::Mat bgr;
    switch (frame.pixelFormat) {
    case V4L2_PIX_FMT_YUYV:
        cv::cvtColor(firstPlane(frame, CV_8UC2), bgr, cv::COLOR_YUV2BGR_YUYV);
        break;
    case V4L2_PIX_FMT_UYVY:
        cv::cvtColor(firstPlane(frame, CV_8UC2), bgr, cv::COLOR_YUV2BGR_UYVY);
        break;
    case V4L2_PIX_FMT_NV12:
    case V4L2_PIX_FMT_NV21: {
        // NV12 and NV21 chroma is h/2 rows of w/2 interleaved pairs at the luma stride.
        const cv::Mat uv(h / 2, w / 2, CV_8UC2, const_cast<uint8_t*>(chroma), stride);
        cv::cvtColorTwoPlane(firstPlane(frame, CV_8UC1), uv, bgr,
            frame.pixelFormat == V4L2_PIX_FMT_NV12 ? cv::COLOR_YUV2BGR_NV12 : cv::COLOR_YUV2BGR_NV21);
        break;
    }
    case V4L2_PIX_FMT_YUV420: {
        // OpenCV takes I420 as one block of rows the frame's width long; the
        // planes are gathered into one when the driver pads its lines.
        cv::Mat planar;
        // With no padding the planes are already the block OpenCV wants, and the frame is read in
        // place.
        if (stride == static_cast<size_t>(w)) {
            planar = cv::Mat(h * 3 / 2, w, CV_8UC1, const_cast<uint8_t*>(frame.data));
        } else {
            planar.create(h * 3 / 2, w, CV_8UC1);
            firstPlane(frame, CV_8UC1).copyTo(planar.rowRange(0, h));
            // Each chroma line is half the luma stride. Example: stride 704 for width 640 gives
            // 352-byte chroma lines, and the second plane starts 352*240 bytes after the first.
            const size_t chromaStride = stride / 2;
            const size_t chromaSize = static_cast<size_t>(w / 2) * static_cast<size_t>(h / 2);
            for (int plane = 0; plane < 2; ++plane) {
                const cv::Mat source(h / 2, w / 2, CV_8UC1,
                    const_cast<uint8_t*>(chroma + plane * chromaStride * static_cast<size_t>(h / 2)),
                    chromaStride);
                // The chroma planes are packed back to back after the h luma rows, each exactly
                // w/2*h/2 bytes with no padding.
                cv::Mat target(h / 2, w / 2, CV_8UC1, planar.ptr(h) + plane * chromaSize);
                source.copyTo(target);
            }
        }
        cv::cvtColor(planar, bgr, cv::COLOR_YUV2BGR_I420);
        break;
    }
    case V4L2_PIX_FMT_RGB24:
        cv::cvtColor(firstPlane(frame, CV_8UC3), bgr, cv::COLOR_RGB2BGR);
        break;
    case V4L2_PIX_FMT_BGR24:
        // BGR24 is already OpenCV's channel order; copying gives the result its own bytes instead
        // of a view of the driver's buffer.
        firstPlane(frame, CV_8UC3).copyTo(bgr);
        break;
    case V4L2_PIX_FMT_GREY:
        // GREY yields a single-channel matrix, not three-channel BGR.
        firstPlane(frame, CV_8UC1).copyTo(bgr);
        break;
    // Any other format leaves bgr empty. whyUnreadable normally stops such frames before this
    // point.
    default:
        break;
    }
    return bgr;
}

} // namespace

std::string fourccText(uint32_t pixelFormat)
{
    std::string text;
    for (int i = 0; i < 4; ++i) {
        // A V4L2 code keeps its first character in the lowest byte, so bytes are read from the
        // bottom up.
        const char c = static_cast<char>((pixelFormat >> (8 * i)) & 0xFF);
        // A single unprintable byte makes the whole code print as eight hex digits.
        if (c < 0x20 || c > 0x7E) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%08X", pixelFormat);
            return hex;
        }
        text += c;
    }
    // Some codes are padded with blanks ("Y16 ").
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

const std::vector<uint32_t>& readableFormats()
{
    // The order is a preference: chooseFormat ranks raw formats by their position here. JPEG and
    // MJPEG are listed but chosen separately.
    static const std::vector<uint32_t> formats { V4L2_PIX_FMT_JPEG, V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_YUYV,
        V4L2_PIX_FMT_UYVY, V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_NV21, V4L2_PIX_FMT_YUV420, V4L2_PIX_FMT_RGB24,
        V4L2_PIX_FMT_BGR24, V4L2_PIX_FMT_GREY };
    return formats;
}

bool isCompressed(uint32_t pixelFormat)
{
    return pixelFormat == V4L2_PIX_FMT_JPEG || pixelFormat == V4L2_PIX_FMT_MJPEG;
}

bool isReadable(uint32_t pixelFormat)
{
    const std::vector<uint32_t>& formats = readableFormats();
    return std::find(formats.begin(), formats.end(), pixelFormat) != formats.end();
}

int minBytesPerLine(uint32_t pixelFormat, int width)
{
    switch (pixelFormat) {
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY:
        // YUYV and UYVY pack two pixels into four bytes, two bytes per pixel on average.
        return width * 2;
    case V4L2_PIX_FMT_RGB24:
    case V4L2_PIX_FMT_BGR24:
        return width * 3;
    case V4L2_PIX_FMT_NV12:
    case V4L2_PIX_FMT_NV21:
    case V4L2_PIX_FMT_YUV420:
    case V4L2_PIX_FMT_GREY:
        return width;
    default:
        return 0;
    }
}

size_t rawFrameBytes(uint32_t pixelFormat, int width, int height, int bytesPerLine)
{
    // Returns 0 for formats without a raw layout and for non-positive sizes, which whyUnreadable
    // rejects before asking.
    if (minBytesPerLine(pixelFormat, width) == 0 || height <= 0 || bytesPerLine <= 0)
        return 0;
    const size_t luma = static_cast<size_t>(bytesPerLine) * static_cast<size_t>(height);
    switch (pixelFormat) {
    case V4L2_PIX_FMT_NV12:
    case V4L2_PIX_FMT_NV21:
        // Example: NV12 640x480 with stride 640 needs 307200 + 640*240 = 460800 bytes.
        return luma + static_cast<size_t>(bytesPerLine) * static_cast<size_t>(height / 2);
    case V4L2_PIX_FMT_YUV420:
        // Example: YU12 640x480 with stride 640 needs 307200 + 2*320*240 = 460800 bytes, the two
        // chroma planes at half stride.
        return luma + 2 * static_cast<size_t>(bytesPerLine / 2) * static_cast<size_t>(height / 2);
    default:
        return luma;
    }
}

std::string whyUnreadable(const VideoFrame& frame)
{
    if (frame.empty())
        return "no bytes";
    if (!isReadable(frame.pixelFormat))
        return "format " + fourccText(frame.pixelFormat) + " is not one this program reads";
    // Compressed frames skip the layout checks; whether their bytes decode is left to
    // decodeCompressed.
    if (isCompressed(frame.pixelFormat))
        return std::string();
    // The 16384 bound keeps width times bytes per pixel, and the other size products, well within
    // int.
    if (frame.width <= 0 || frame.height <= 0 || frame.width > 16384 || frame.height > 16384)
        return "size " + std::to_string(frame.width) + "x" + std::to_string(frame.height)
            + " is out of range";
    if (frame.bytesPerLine < minBytesPerLine(frame.pixelFormat, frame.width))
        return "line of " + std::to_string(frame.bytesPerLine) + " bytes is too short for "
            + std::to_string(frame.width) + " pixels of " + fourccText(frame.pixelFormat);
    // YUYV and UYVY share chroma between pixel pairs, so only their width must be even.
    if ((isHalfHeightChroma(frame.pixelFormat) && (frame.width % 2 != 0 || frame.height % 2 != 0))
        || ((frame.pixelFormat == V4L2_PIX_FMT_YUYV || frame.pixelFormat == V4L2_PIX_FMT_UYVY)
            && frame.width % 2 != 0))
        return "odd size " + std::to_string(frame.width) + "x" + std::to_string(frame.height) + " for "
            + fourccText(frame.pixelFormat);
    const size_t needed = rawFrameBytes(frame.pixelFormat, frame.width, frame.height, frame.bytesPerLine);
    // A frame cut short by the driver is refused here, so that conversion never reads past
    // bytesUsed.
    if (frame.bytesUsed < needed)
        return std::to_string(frame.bytesUsed) + " bytes where " + fourccText(frame.pixelFormat) + " "
            + std::to_string(frame.width) + "x" + std::to_string(frame.height) + " needs "
            + std::to_string(needed);
    return std::string();
}

cv::Mat toMat(const VideoFrame& frame)
{
    // Every failure, whether an unreadable frame or an OpenCV error, is reported as an empty
    // matrix.
    if (!whyUnreadable(frame).empty())
        return cv::Mat();
    if (isCompressed(frame.pixelFormat))
        return decodeCompressed(frame, cv::IMREAD_COLOR);
    try {
        return convertRaw(frame);
    } catch (const cv::Exception&) {
        return cv::Mat();
    }
}

double brightness(const VideoFrame& frame)
{
    if (!whyUnreadable(frame).empty())
        return -1.0;
    try {
        switch (frame.pixelFormat) {
        case V4L2_PIX_FMT_JPEG:
        case V4L2_PIX_FMT_MJPEG: {
            // An eighth of the size is decoded from the DC coefficients alone.
            const cv::Mat grey = decodeCompressed(frame, cv::IMREAD_REDUCED_GRAYSCALE_8);
            // -1 means no measure; a real result lies between 0 and 255.
            return grey.empty() ? -1.0 : cv::mean(grey)[0];
        }
        case V4L2_PIX_FMT_YUYV:
            // YUYV pairs are (Y,U) and (Y,V), so channel 0 holds every pixel's luma; in UYVY the
            // luma sits in channel 1.
            return cv::mean(firstPlane(frame, CV_8UC2))[0];
        case V4L2_PIX_FMT_UYVY:
            return cv::mean(firstPlane(frame, CV_8UC2))[1];
        case V4L2_PIX_FMT_RGB24:
        case V4L2_PIX_FMT_BGR24: {
            const cv::Scalar m = cv::mean(firstPlane(frame, CV_8UC3));
            const double red = frame.pixelFormat == V4L2_PIX_FMT_RGB24 ? m[0] : m[2];
            const double blue = frame.pixelFormat == V4L2_PIX_FMT_RGB24 ? m[2] : m[0];
            // Luma weights of ITU-R BT.601 applied to the channel means. The means follow memory
            // order, so red is m[0] for RGB24 and m[2] for BGR24.
            return 0.299 * red + 0.587 * m[1] + 0.114 * blue;
        }
        default: // luma plane first: NV12, NV21, YU12, GREY
            // For planar formats only the h luma rows are averaged; the chroma after them is
            // ignored.
            return cv::mean(firstPlane(frame, CV_8UC1))[0];
        }
    } catch (const cv::Exception&) {
        return -1.0;
    }
}

bool hasHuffmanTables(const uint8_t* data, size_t size)
{
    // A JPEG must start with the SOI marker, FF D8.
    if (data == nullptr || size < 4 || data[0] != 0xFF || data[1] != 0xD8)
        return false;
    size_t at = 2;
    while (at + 4 <= size) {
        if (data[at] != 0xFF)
            return false;
        const uint8_t marker = data[at + 1];
        if (marker == 0xFF) { // fill byte
            ++at;
            continue;
        }
        // DHT marker: the stream carries its own Huffman tables.
        if (marker == 0xC4)
            return true;
        // Start of scan or end of image reached with no DHT, so the frame is re-encoded instead of
        // copied.
        if (marker == 0xDA || marker == 0xD9)
            return false;
        // The segment length is big-endian and counts its own two bytes, so the next marker lies
        // at at + 2 + length.
        const size_t length = (static_cast<size_t>(data[at + 2]) << 8) | data[at + 3];
        if (length < 2)
            return false;
        at += 2 + length;
    }
    return false;
}

std::vector<uint8_t> toJpegFile(const VideoFrame& frame)
{
    if (!whyUnreadable(frame).empty())
        return {};
    // A frame that carries its own tables is copied byte for byte; any other frame is decoded and
    // re-encoded.
    if (isCompressed(frame.pixelFormat) && hasHuffmanTables(frame.data, frame.bytesUsed))
        return std::vector<uint8_t>(frame.data, frame.data + frame.bytesUsed);
    const cv::Mat pixels = toMat(frame);
    std::vector<uint8_t> jpeg;
    try {
        // A failed encode or an empty conversion result returns an empty vector, the same as an
        // unreadable frame.
        if (pixels.empty() || !cv::imencode(".jpg", pixels, jpeg, { cv::IMWRITE_JPEG_QUALITY, 92 }))
            jpeg.clear();
    } catch (const cv::Exception&) {
        jpeg.clear();
    }
    return jpeg;
}

} // namespace videoframe
