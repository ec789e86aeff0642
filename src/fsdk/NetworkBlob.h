// SPDX-License-Identifier: MIT
// Network input tensors from 8-bit pictures, as cv::dnn::blobFromImage makes them, in one pass.
#pragma once

#include <opencv2/core.hpp>

namespace fsdk {

// A 1 x channels x height x width float tensor of an 8-bit picture of one or
// three channels: resized to `size` (bilinear, unless it is the picture's size
// or empty), each value v as (v - mean) * scale, and with swapRB the first and
// third channels exchanged. Bit for bit what cv::dnn::blobFromImage(image,
// scale, size, Scalar::all(mean), swapRB, false) gives, without its float copy
// of the whole picture and the passes over it: on the detector's input that is
// a third of a millisecond of every frame.
cv::Mat networkBlob(const cv::Mat& image, cv::Size size, double scale, double mean, bool swapRB);

} // namespace fsdk
