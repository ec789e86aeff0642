// SPDX-License-Identifier: MIT
// Network input tensors: resize, then one pass that converts, centres, scales and splits the channels.
#include "NetworkBlob.h"

#include <opencv2/imgproc.hpp>

#include "SimdKernel.h"

namespace fsdk {

namespace {

// One row of 8-bit pixels into the tensor's channel planes. The arithmetic is
// OpenCV's: the byte to float, the mean subtracted, then the product with the
// scale in float (no fused multiply-add: the file is built without contraction).
FSDK_KERNEL void spreadRow1(
    const uint8_t* __restrict pixels, int width, float mean, float scale, float* __restrict out)
{
    for (int x = 0; x < width; ++x)
        out[x] = (static_cast<float>(pixels[x]) - mean) * scale;
}

FSDK_KERNEL void spreadRow3(const uint8_t* __restrict pixels, int width, float mean, float scale,
    float* __restrict first, float* __restrict second, float* __restrict third)
{
    for (int x = 0; x < width; ++x) {
        first[x] = (static_cast<float>(pixels[3 * x]) - mean) * scale;
        second[x] = (static_cast<float>(pixels[3 * x + 1]) - mean) * scale;
        third[x] = (static_cast<float>(pixels[3 * x + 2]) - mean) * scale;
    }
}

} // namespace

cv::Mat networkBlob(const cv::Mat& image, cv::Size size, double scale, double mean, bool swapRB)
{
    CV_Assert(image.depth() == CV_8U && (image.channels() == 1 || image.channels() == 3) && image.dims == 2);
    cv::Mat resized = image;
    if (!size.empty() && size != image.size())
        cv::resize(image, resized, size, 0, 0, cv::INTER_LINEAR);
    const int channels = resized.channels();
    const int rows = resized.rows, cols = resized.cols;
    cv::Mat blob({ 1, channels, rows, cols }, CV_32F);
    const size_t plane = static_cast<size_t>(rows) * cols;
    const float m = static_cast<float>(mean), s = static_cast<float>(scale);
    for (int y = 0; y < rows; ++y) {
        float* const row = blob.ptr<float>() + static_cast<size_t>(y) * cols;
        if (channels == 1)
            spreadRow1(resized.ptr<uint8_t>(y), cols, m, s, row);
        else
            spreadRow3(resized.ptr<uint8_t>(y), cols, m, s, row + (swapRB ? 2 : 0) * plane, row + plane,
                row + (swapRB ? 0 : 2) * plane);
    }
    return blob;
}

} // namespace fsdk
