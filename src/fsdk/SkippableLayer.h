// SPDX-License-Identifier: MIT
// OpenCV's permute and reshape layers, which the box model's head decoding can switch off.
#pragma once

#include <vector>

#include <opencv2/dnn.hpp>

#include "WrappedLayer.h"

namespace fsdk {

// The box model permutes and reshapes every head convolution's output into
// anchor order for its "scores" and "boxes" tail. DetectorHeads decodes the
// anchors from the head convolutions themselves, but OpenCV runs every layer
// up to the last head it asks for, these among them: a fiftieth of the
// network for outputs nobody reads. This layer stands in for OpenCV's
// "Permute" and "Reshape" layers, holds OpenCV's own and runs it, except
// while skipping: then it leaves its output unwritten.
class SkippableLayer : public WrappedLayer {
public:
    // Registers the factory for both types, once per process.
    static void install();

    // OpenCV's layer of params.type ("Permute" or "Reshape") inside.
    explicit SkippableLayer(const cv::dnn::LayerParams& params);

    // While on, forward() leaves the output as it is: for a pass whose reader
    // takes what it needs from this layer's input.
    void setSkipping(bool on) { skipping = on; }

    void forward(cv::InputArrayOfArrays inputs, cv::OutputArrayOfArrays outputs,
        cv::OutputArrayOfArrays internals) override;

private:
    bool skipping = false;
};

} // namespace fsdk
