// SPDX-License-Identifier: MIT
// Exposure, noise and plausibility of faces in webcam frames.
#include "FaceQuality.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace fsdk {

namespace facequality {

namespace {

constexpr double pi = 3.14159265358979323846;
// An aligned face whose brightest 2 % stay below this grey level is dark: it is stretched to full
// contrast, and smoothed first (Gaussian, smoothingSigma px) when its noise (standard deviation,
// grey levels) is above noisySigma. Faces in good light reach 175 and more.
constexpr int darkFaceHigh = 150;
constexpr double noisySigma = 4.0;
constexpr double smoothingSigma = 0.9;
// A face whose median grey level is below this is underexposed for the liveness model; the crop
// is brightened until the face's median is wellExposedMedian.
constexpr int darkFaceMedian = 80;
constexpr double wellExposedMedian = 130.0;
// Small faces are looked at on this square, the landmark model's input size; below minSharpness
// they are out of focus. Faces 60-70 px wide in focus measure 0.25 and more, people in a blurred
// background 0.08-0.12.
constexpr int sharpnessSize = 64;
constexpr double minSharpness = 0.18;

// Luminance histogram of an 8-bit BGR or grey picture (or a part of it).
std::array<int, 256> histogram(const cv::Mat& picture, cv::Mat* greyOut = nullptr)
{
    cv::Mat grey;
    if (picture.channels() == 3)
        cv::cvtColor(picture, grey, cv::COLOR_BGR2GRAY);
    else
        grey = picture;
    std::array<int, 256> counts {};
    for (int y = 0; y < grey.rows; ++y) {
        const uint8_t* row = grey.ptr<uint8_t>(y);
        for (int x = 0; x < grey.cols; ++x)
            ++counts[row[x]];
    }
    if (greyOut != nullptr)
        *greyOut = grey;
    return counts;
}

// The smallest level with at least fraction of the pixels at or below it.
int percentile(const std::array<int, 256>& counts, double fraction)
{
    long total = 0;
    for (int c : counts)
        total += c;
    const double wanted = fraction * static_cast<double>(total);
    long seen = 0;
    for (int level = 0; level < 256; ++level) {
        seen += counts[level];
        if (static_cast<double>(seen) >= wanted)
            return level;
    }
    return 255;
}

cv::Mat applyTable(const cv::Mat& picture, const cv::Mat& table)
{
    cv::Mat out;
    cv::LUT(picture, table, out);
    return out;
}

// Linear stretch of [low, high] onto [0, top].
cv::Mat stretchTable(int low, int high, double top)
{
    cv::Mat table(1, 256, CV_8U);
    const double gain = top / std::max(1, high - low);
    for (int v = 0; v < 256; ++v)
        table.at<uint8_t>(v) = cv::saturate_cast<uint8_t>((v - low) * gain);
    return table;
}

// Immerkær's fast estimate of the standard deviation of white noise in a grey picture.
double noiseSigma(const cv::Mat& grey)
{
    if (grey.rows < 3 || grey.cols < 3)
        return 0.0;
    static const cv::Mat kernel = (cv::Mat_<float>(3, 3) << 1, -2, 1, -2, 4, -2, 1, -2, 1);
    cv::Mat response;
    cv::filter2D(grey, response, CV_32F, kernel);
    const cv::Rect inner(1, 1, grey.cols - 2, grey.rows - 2);
    const double sum = cv::norm(response(inner), cv::NORM_L1);
    return std::sqrt(pi / 2.0) * sum / (6.0 * inner.area());
}

} // namespace

cv::Mat liftedForDetection(const cv::Mat& bgr)
{
    if (bgr.empty() || bgr.depth() != CV_8U)
        return bgr;
    const std::array<int, 256> counts = histogram(bgr);
    const int high = percentile(counts, 0.99);
    if (high >= 170)
        return bgr;
    const int low = percentile(counts, 0.01);
    // A nearly black frame has nothing to lift; the monotony test turns most of those away.
    if (high - low < 12)
        return bgr;
    return applyTable(bgr, stretchTable(low, high, 235.0));
}

bool sharpEnough(const cv::Mat& face)
{
    if (face.empty() || face.depth() != CV_8U)
        return false;
    cv::Mat grey;
    if (face.channels() == 3)
        cv::cvtColor(face, grey, cv::COLOR_BGR2GRAY);
    else
        grey = face;
    cv::Mat scaled;
    cv::resize(grey, scaled, cv::Size(sharpnessSize, sharpnessSize), 0, 0, cv::INTER_LINEAR);
    cv::Mat edges;
    cv::Laplacian(scaled, edges, CV_32F);
    cv::Scalar mean, deviation;
    cv::meanStdDev(scaled, mean, deviation);
    if (!(deviation[0] > 0.0))
        return false;
    return cv::norm(edges, cv::NORM_L1) / edges.total() / deviation[0] >= minSharpness;
}

double eyeLineDegrees(const Landmarks5& landmarks)
{
    const Point2f& l = landmarks.landmarks[0];
    const Point2f& r = landmarks.landmarks[1];
    return std::atan2(double(r.y) - l.y, double(r.x) - l.x) * 180.0 / pi;
}

bool plausibleLandmarks(const Rect& box, const Landmarks5& landmarks)
{
    const Point2f* p = landmarks.landmarks;
    const double ex = (p[0].x + p[1].x) / 2.0, ey = (p[0].y + p[1].y) / 2.0;
    const double dx = double(p[1].x) - p[0].x, dy = double(p[1].y) - p[0].y;
    const double eyes = std::hypot(dx, dy);
    if (!(eyes > 0.2 * box.width) || eyes > 0.75 * box.width)
        return false;
    // Coordinates along the eye line (u, to the right eye) and across it (v, down the face), in
    // units of the eye distance.
    const double cu = dx / eyes, cv = dy / eyes;
    auto along = [&](const Point2f& q) {
        const double x = q.x - ex, y = q.y - ey;
        return cv::Point2d((x * cu + y * cv) / eyes, (-x * cv + y * cu) / eyes);
    };
    if (std::abs(eyeLineDegrees(landmarks)) > 60.0)
        return false;
    const cv::Point2d nose = along(p[2]);
    const cv::Point2d mouthLeft = along(p[3]);
    const cv::Point2d mouthRight = along(p[4]);
    const cv::Point2d mouth = (mouthLeft + mouthRight) * 0.5;
    const double mouthWidth = mouthRight.x - mouthLeft.x;
    return std::abs(nose.x) < 0.5 && nose.y > 0.15 && nose.y < 1.3 && mouth.y > nose.y + 0.05 && mouth.y < 2.4
        && std::abs(mouth.x) < 0.5 && mouthWidth > 0.3 && mouthWidth < 1.5;
}

void conditionAlignedFace(cv::Mat& face)
{
    if (face.empty() || face.depth() != CV_8U || (face.channels() != 3 && face.channels() != 1))
        return;
    // The face itself, without the corners the alignment fills with background or black.
    const cv::Rect inner(face.cols / 6, face.rows / 6, face.cols * 2 / 3, face.rows * 5 / 6 - face.rows / 6);
    cv::Mat grey;
    const std::array<int, 256> counts = histogram(face(inner), &grey);
    const int low = percentile(counts, 0.02);
    const int high = percentile(counts, 0.98);
    // A face in good light is left alone: its texture (beard, hair, skin) would pass for noise.
    if (high >= darkFaceHigh || high - low < 12)
        return;
    // A dark face carries the noise the camera's gain brought; the stretch would magnify it.
    if (noiseSigma(grey) > noisySigma) {
        cv::Mat smooth;
        cv::GaussianBlur(face, smooth, cv::Size(0, 0), smoothingSigma);
        face = smooth;
    }
    face = applyTable(face, stretchTable(low, high, 235.0));
}

bool normaliseLivenessCrop(cv::Mat& crop, const cv::Rect& face)
{
    const cv::Rect inner
        = cv::Rect(face.x + face.width / 5, face.y + face.height / 5, face.width * 3 / 5, face.height * 3 / 5)
        & cv::Rect(0, 0, crop.cols, crop.rows);
    if (crop.empty() || crop.depth() != CV_8U || inner.width < 4 || inner.height < 4)
        return false;
    const int median = percentile(histogram(crop(inner)), 0.5);
    if (median >= darkFaceMedian)
        return false;
    // A gamma that takes the face's median to a well exposed face's; full white stays white.
    const double gamma = std::log(wellExposedMedian / 255.0) / std::log(std::max(1, median) / 255.0);
    cv::Mat table(1, 256, CV_8U);
    for (int v = 0; v < 256; ++v)
        table.at<uint8_t>(v) = cv::saturate_cast<uint8_t>(255.0 * std::pow(v / 255.0, gamma));
    crop = applyTable(crop, table);
    return true;
}

} // namespace facequality

} // namespace fsdk
