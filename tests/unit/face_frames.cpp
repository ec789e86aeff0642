// SPDX-License-Identifier: MIT
// Camera-like JPEG frames made from the shared face photos.
#include "face_frames.h"

#include <cstring>
#include <stdexcept>

#include <linux/videodev2.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace testsupport {

std::vector<std::string> faceFrames(const std::vector<std::string>& photos)
{
    std::vector<std::string> frames;
    for (const std::string& photo : photos) {
        const std::string path = std::string(TEST_FACES_DIR) + "/" + photo;
        cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
        if (image.empty())
            throw std::runtime_error("cannot read face photo " + path);
        // The smaller ratio fits the whole photo inside 640x480. A 1280x720 photo gets scale 0.5,
        // becomes 640x360 and is centred 60 rows down on black.
        const double scale = std::min(640.0 / image.cols, 480.0 / image.rows);
        cv::Mat scaled;
        cv::resize(image, scaled, cv::Size(), scale, scale, cv::INTER_AREA);
        cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(0, 0, 0));
        scaled.copyTo(
            frame(cv::Rect((640 - scaled.cols) / 2, (480 - scaled.rows) / 2, scaled.cols, scaled.rows)));
        std::vector<unsigned char> jpeg;
        cv::imencode(".jpg", frame, jpeg, { cv::IMWRITE_JPEG_QUALITY, 85 });
        // Each string holds binary JPEG bytes, not text.
        frames.emplace_back(jpeg.begin(), jpeg.end());
    }
    return frames;
}

// Segments are walked from byte 2, after the start marker. Each is 2 marker bytes plus a
// big-endian length that counts its own length bytes, hence 2 + length.
std::string withoutHuffmanTables(const std::string& jpeg)
{
    std::string out = jpeg.substr(0, 2);
    size_t at = 2;
    while (at + 4 <= jpeg.size()) {
        const unsigned char marker = static_cast<unsigned char>(jpeg[at + 1]);
        // The scan data has no length field, so from the first scan marker everything is copied
        // unchanged. If the input ends before a scan, the output simply stops.
        if (marker == 0xDA) { // the scan: copied whole, with everything after it
            out += jpeg.substr(at);
            break;
        }
        const size_t length = (static_cast<size_t>(static_cast<unsigned char>(jpeg[at + 2])) << 8)
            | static_cast<unsigned char>(jpeg[at + 3]);
        // Segments with marker 0xC4 are dropped; all others are copied whole.
        if (marker != 0xC4)
            out += jpeg.substr(at, 2 + length);
        at += 2 + length;
    }
    return out;
}

// The photo in a raw layout, built from OpenCV's own BGR to I420 conversion
// (the reference): planes rearranged, 4:2:0 chroma repeated for 4:2:2.
std::string rawFrame(const cv::Mat& bgr, uint32_t format, int bytesPerLine)
{
    const int w = bgr.cols;
    const int h = bgr.rows;
    cv::Mat i420;
    // The I420 Mat has h * 3 / 2 rows: the luma plane, then the U plane of w/2 x h/2 bytes, then
    // the V plane.
    cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
    const cv::Mat y = i420.rowRange(0, h);
    // For 640x480, U starts at byte 307200 and V 76800 bytes after it.
    const cv::Mat u(h / 2, w / 2, CV_8UC1, i420.ptr(h));
    const cv::Mat v(h / 2, w / 2, CV_8UC1, i420.ptr(h) + (w / 2) * (h / 2));
    std::vector<cv::Mat> planes; // each written row by row with the line length asked for
    // Any other format leaves planes empty, so an empty string is returned.
    switch (format) {
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY: {
        cv::Mat uTall, vTall, uv, chroma, packed;
        // Nearest resizing to height h repeats each chroma row twice, turning 4:2:0 into 4:2:2.
        cv::resize(u, uTall, cv::Size(w / 2, h), 0, 0, cv::INTER_NEAREST);
        cv::resize(v, vTall, cv::Size(w / 2, h), 0, 0, cv::INTER_NEAREST);
        cv::merge(std::vector<cv::Mat> { uTall, vTall }, uv);
        // Each row has w/2 two-channel U,V pixels; reshaped to one channel it is w bytes, the same
        // count as the luma row.
        chroma = uv.reshape(1, h); // U V U V ... one byte per pixel
        if (format == V4L2_PIX_FMT_YUYV)
            cv::merge(std::vector<cv::Mat> { y, chroma }, packed);
        else
            cv::merge(std::vector<cv::Mat> { chroma, y }, packed);
        planes.push_back(packed);
        break;
    }
    case V4L2_PIX_FMT_NV12:
    case V4L2_PIX_FMT_NV21: {
        cv::Mat interleaved;
        if (format == V4L2_PIX_FMT_NV12)
            cv::merge(std::vector<cv::Mat> { u, v }, interleaved);
        else
            cv::merge(std::vector<cv::Mat> { v, u }, interleaved);
        // After the full luma plane comes an h/2-row plane of pairs, U before V for NV12 and V
        // before U for NV21.
        planes = { y.clone(), interleaved };
        break;
    }
    case V4L2_PIX_FMT_YUV420:
        planes = { y.clone(), u.clone(), v.clone() };
        break;
    case V4L2_PIX_FMT_RGB24: {
        cv::Mat rgb;
        cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
        planes.push_back(rgb);
        break;
    }
    case V4L2_PIX_FMT_BGR24:
        planes.push_back(bgr.clone());
        break;
    case V4L2_PIX_FMT_GREY: {
        cv::Mat grey;
        cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
        planes.push_back(grey);
        break;
    }
    }
    std::string bytes;
    for (size_t p = 0; p < planes.size(); ++p) {
        // YU12's chroma planes have half the line length of its luma plane.
        const int stride = format == V4L2_PIX_FMT_YUV420 && p > 0 ? bytesPerLine / 2 : bytesPerLine;
        const cv::Mat& plane = planes[p];
        // Every line is bytesPerLine long and prefilled with 0x5A, so the stride must be at least
        // rowBytes. A 640-wide YUYV frame with stride 1312 writes 1280 pixel bytes and 32 bytes of
        // 0x5A per line.
        const size_t rowBytes = plane.cols * plane.elemSize();
        for (int row = 0; row < plane.rows; ++row) {
            std::string line(static_cast<size_t>(stride), '\x5A'); // padding the driver leaves
            std::memcpy(&line[0], plane.ptr(row), rowBytes);
            bytes += line;
        }
    }
    return bytes;
}

ImageSize decodedSize(const char* data, size_t size)
{
    std::vector<unsigned char> bytes(data, data + size);
    // imdecode accepts any format OpenCV reads, not only JPEG. Any failure yields the default 0x0.
    cv::Mat image = cv::imdecode(bytes, cv::IMREAD_COLOR);
    if (image.empty())
        return {};
    return { image.cols, image.rows };
}

} // namespace testsupport
