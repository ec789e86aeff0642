// SPDX-License-Identifier: MIT
// One 640x480 camera frame from its bytes to descriptors: YUYV against the same frame as JPEG.
//
// Usage: frame_format_bench [rounds] [frames per round]
// Rounds alternate which format goes first; the figures are medians over the
// rounds, and the ratio is YUYV time over JPEG time (below 1: raw is cheaper).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <linux/videodev2.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "BiometryDriver.h"
#include "FaceJson.h"
#include "Image.h"
#include "videoframe.h"

namespace {

using Clock = std::chrono::steady_clock;

// The photo letterboxed to 640x480, as a webcam frames it.
cv::Mat cameraPicture()
{
    const cv::Mat photo = cv::imread(std::string(TEST_FACES_DIR) + "/obama/obama_1.jpg", cv::IMREAD_COLOR);
    if (photo.empty()) {
        std::cerr << "cannot read the face photo under " << TEST_FACES_DIR << std::endl;
        std::exit(2);
    }
    // The scale fits the whole photo inside 640x480 without distortion: a 1000x800 photo gives
    // min(0.64, 0.6) = 0.6, so 600x480, placed 20 pixels from the left on a black frame.
    const double scale = std::min(640.0 / photo.cols, 480.0 / photo.rows);
    cv::Mat scaled;
    cv::resize(photo, scaled, cv::Size(), scale, scale, cv::INTER_AREA);
    cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(0, 0, 0));
    scaled.copyTo(
        frame(cv::Rect((640 - scaled.cols) / 2, (480 - scaled.rows) / 2, scaled.cols, scaled.rows)));
    return frame;
}

// YUYV as a camera sends it: luma per pixel, chroma per pixel pair.
std::string yuyvOf(const cv::Mat& bgr)
{
    const int w = bgr.cols;
    const int h = bgr.rows;
    cv::Mat i420;
    // I420 is one single-channel Mat of h*3/2 rows: h rows of luma, then the quarter-size U plane,
    // then the V plane; the u and v headers below point into that buffer without copying.
    cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
    const cv::Mat y = i420.rowRange(0, h);
    const cv::Mat u(h / 2, w / 2, CV_8UC1, i420.ptr(h));
    const cv::Mat v(h / 2, w / 2, CV_8UC1, i420.ptr(h) + (w / 2) * (h / 2));
    cv::Mat uTall, vTall, uv, packed;
    // Resizing only the height repeats each chroma row, so every row gets its own chroma samples.
    // Merging U and V interleaves them, and the reshape makes that w single bytes per row. Merging
    // that with luma yields Y,U,Y,V per pixel pair, 2w bytes a row (1280 at 640 wide).
    cv::resize(u, uTall, cv::Size(w / 2, h), 0, 0, cv::INTER_NEAREST);
    cv::resize(v, vTall, cv::Size(w / 2, h), 0, 0, cv::INTER_NEAREST);
    cv::merge(std::vector<cv::Mat> { uTall, vTall }, uv);
    cv::merge(std::vector<cv::Mat> { y, uv.reshape(1, h) }, packed);
    // 640 x 480 x 2 channels of one byte: 614400 bytes, copied out of the Mat.
    return std::string(reinterpret_cast<const char*>(packed.data), packed.total() * packed.elemSize());
}

// The vector is taken by value, so sorting leaves the caller's order alone; with an even count
// this is the upper of the two middle values.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    // atoi gives 0 for text that is not a number, which max raises to 1.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    const int perRound = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;

    BiometryDriver::Extractor extractor;
    const char* dir = std::getenv("BIOMETRY_MODELS_DIR");
    std::map<std::string, std::string> params { { "dataPath",
        dir != nullptr && *dir != '\0' ? dir : "/usr/local/share/biometryservice/models" } };
    // The model directory defaults to the installed path when BIOMETRY_MODELS_DIR is unset or
    // empty; startup failure exits with 2.
    const BiometryDriver::Result started = extractor.init(&params);
    if (started.errCode != 0) {
        std::cerr << "face engine: " << FaceJson::messageUtf8(started.Message) << std::endl;
        return 2;
    }

    const cv::Mat picture = cameraPicture();
    std::vector<uint8_t> jpegBytes;
    cv::imencode(".jpg", picture, jpegBytes, { cv::IMWRITE_JPEG_QUALITY, 85 });
    const std::string yuyvBytes = yuyvOf(picture);

    // The frames borrow jpegBytes and yuyvBytes, which live until main returns. Raw bytes carry no
    // size, so only the YUYV frame also sets width, height and row stride.
    VideoFrame jpeg;
    jpeg.pixelFormat = V4L2_PIX_FMT_MJPEG;
    jpeg.data = jpegBytes.data();
    jpeg.bytesUsed = jpegBytes.size();
    VideoFrame yuyv;
    yuyv.pixelFormat = V4L2_PIX_FMT_YUYV;
    yuyv.width = 640;
    yuyv.height = 480;
    yuyv.bytesPerLine = 1280;
    yuyv.data = reinterpret_cast<const uint8_t*>(yuyvBytes.data());
    yuyv.bytesUsed = yuyvBytes.size();

    // Milliseconds per frame: the whole driver call, and the step from bytes
    // to pixels alone (decoding against conversion).
    const auto timeDriver = [&](const VideoFrame& frame) {
        const auto begin = Clock::now();
        for (int i = 0; i < perRound; ++i) {
            BiometryDriver::FaceDescriptorResult result = extractor.getFaceDescriptors(frame);
            // Any result other than exactly one face ends the run, so both formats are timed doing
            // the same work.
            if (result.errCode != 0 || result.data.size() != 1) {
                std::cerr << "no single face from " << videoframe::fourccText(frame.pixelFormat) << std::endl;
                std::exit(1);
            }
            extractor.faceDescriptorResultDispose(std::move(result));
        }
        return std::chrono::duration<double, std::milli>(Clock::now() - begin).count() / perRound;
    };
    const auto timePixels = [&](const VideoFrame& frame) {
        const auto begin = Clock::now();
        // Getting pixels is a short step, so it runs ten times as often per round as the driver
        // call, and the total is divided by that count.
        for (int i = 0; i < perRound * 10; ++i) {
            if (videoframe::isCompressed(frame.pixelFormat)) {
                // The driver's own decoder.
                fsdk::Image image;
                if (image.loadFromMemory(frame.data, static_cast<uint32_t>(frame.bytesUsed)).isError())
                    std::exit(1);
            } else if (videoframe::toMat(frame).empty()) {
                std::exit(1);
            }
        }
        return std::chrono::duration<double, std::milli>(Clock::now() - begin).count() / (perRound * 10);
    };

    // These warm-up timings are discarded.
    timeDriver(jpeg); // warm-up: networks, caches
    timeDriver(yuyv);
    std::vector<double> jpegMs, yuyvMs, ratios, jpegPixelMs, yuyvPixelMs;
    for (int round = 0; round < rounds; ++round) {
        double j, y;
        // Even rounds time JPEG first and odd rounds YUYV first, so whatever favours the first or
        // second call is shared between the formats.
        if (round % 2 == 0) {
            j = timeDriver(jpeg);
            y = timeDriver(yuyv);
        } else {
            y = timeDriver(yuyv);
            j = timeDriver(jpeg);
        }
        jpegMs.push_back(j);
        yuyvMs.push_back(y);
        // The printed ratio is the median of these per-round ratios, which can differ from the
        // ratio of the two median times.
        ratios.push_back(y / j);
        if (round % 2 == 0) {
            jpegPixelMs.push_back(timePixels(jpeg));
            yuyvPixelMs.push_back(timePixels(yuyv));
        } else {
            yuyvPixelMs.push_back(timePixels(yuyv));
            jpegPixelMs.push_back(timePixels(jpeg));
        }
    }
    std::printf(
        "640x480 frame to descriptors, %d alternating rounds of %d frames (medians)\n", rounds, perRound);
    std::printf("  JPEG (%zu bytes): %.2f ms per frame, of which bytes to pixels %.3f ms\n", jpegBytes.size(),
        median(jpegMs), median(jpegPixelMs));
    std::printf("  YUYV (%zu bytes): %.2f ms per frame, of which bytes to pixels %.3f ms\n", yuyvBytes.size(),
        median(yuyvMs), median(yuyvPixelMs));
    // The bytes-to-pixels ratio, by contrast, is taken from the two medians.
    std::printf("  ratio YUYV/JPEG: %.3f (per-round median), bytes to pixels alone: %.3f\n", median(ratios),
        median(yuyvPixelMs) / median(jpegPixelMs));
    return 0;
}
