// SPDX-License-Identifier: MIT
// Camera-like JPEG frames made from the shared face photos.
#include "face_frames.h"

#include <stdexcept>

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
        const double scale = std::min(640.0 / image.cols, 480.0 / image.rows);
        cv::Mat scaled;
        cv::resize(image, scaled, cv::Size(), scale, scale, cv::INTER_AREA);
        cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(0, 0, 0));
        scaled.copyTo(
            frame(cv::Rect((640 - scaled.cols) / 2, (480 - scaled.rows) / 2, scaled.cols, scaled.rows)));
        std::vector<unsigned char> jpeg;
        cv::imencode(".jpg", frame, jpeg, { cv::IMWRITE_JPEG_QUALITY, 85 });
        frames.emplace_back(jpeg.begin(), jpeg.end());
    }
    return frames;
}

ImageSize decodedSize(const char* data, size_t size)
{
    std::vector<unsigned char> bytes(data, data + size);
    cv::Mat image = cv::imdecode(bytes, cv::IMREAD_COLOR);
    if (image.empty())
        return {};
    return { image.cols, image.rows };
}

} // namespace testsupport
