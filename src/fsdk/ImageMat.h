// SPDX-License-Identifier: MIT
// Bridge between the layer's images and OpenCV matrices, for the layer's own sources only.
#pragma once

#include <opencv2/core.hpp>

#include "Image.h"

namespace fsdk {

// A matrix over the image's pixels, without copying; empty for an invalid image.
cv::Mat imageAsMat(const Image& image);
// An image that shares the matrix's pixels and keeps them alive.
Image imageFromMat(const cv::Mat& mat, Image::Format::Type format);

} // namespace fsdk
