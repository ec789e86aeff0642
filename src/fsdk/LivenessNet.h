// SPDX-License-Identifier: MIT
// The liveness models' common input and output handling, for the layer's own sources only.
#pragma once

#include <opencv2/dnn.hpp>

#include "Image.h"
#include "Result.h"
#include "Types.h"

namespace fsdk {

// The live-class probability of the face: a crop 2.7 times the box (less where
// the frame is smaller), centred on it and shifted to stay inside the frame,
// resized to 128x128, BGR, raw 0-255; softmax of three logits, class 0 live.
// model: the network's file name, for the input tap.
FSDKResultValue<float> livenessScore(
    cv::dnn::Net& net, const char* model, const Image& image, const Detection& detection);

} // namespace fsdk
