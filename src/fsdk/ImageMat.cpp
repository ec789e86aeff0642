// SPDX-License-Identifier: MIT
// Wrapping of images as OpenCV matrices and back, without copying pixels.
#include "ImageMat.h"

#include <memory>

namespace fsdk {

namespace {

int matTypeOf(Image::Format::Type format)
{
    switch (Image::Format::bytesPerPixel(format)) {
    case 4:
        return CV_8UC4;
    case 3:
        return CV_8UC3;
    case 1:
        return CV_8UC1;
    default:
        return -1;
    }
}

} // namespace

cv::Mat imageAsMat(const Image& image)
{
    const int type = matTypeOf(image.getFormat());
    if (!image.isValid() || type < 0)
        return cv::Mat();
    return cv::Mat(
        image.getHeight(), image.getWidth(), type, const_cast<uint8_t*>(image.getData()), image.getRowSize());
}

Image imageFromMat(const cv::Mat& mat, Image::Format::Type format)
{
    if (mat.empty())
        return Image();
    // The matrix header shares the pixels' reference count, so the image keeps them.
    auto holder = std::make_shared<cv::Mat>(mat);
    return Image(mat.cols, mat.rows, format, mat.step[0], holder->data, holder);
}

} // namespace fsdk
