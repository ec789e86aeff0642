// SPDX-License-Identifier: MIT
// OpenCV's permute and reshape layers, which the box model's head decoding can switch off.
#pragma once

#include <vector>

#include <opencv2/dnn.hpp>

namespace fsdk {

// The box model permutes and reshapes every head convolution's output into
// anchor order for its "scores" and "boxes" tail. DetectorHeads decodes the
// anchors from the head convolutions themselves, but OpenCV runs every layer
// up to the last head it asks for, these among them: a fiftieth of the
// network for outputs nobody reads. This layer stands in for OpenCV's
// "Permute" and "Reshape" layers, holds OpenCV's own and runs it, except
// while skipping: then it leaves its output unwritten.
class SkippableLayer : public cv::dnn::Layer {
public:
    // Registers the factory for both types, once per process.
    static void install();

    // OpenCV's layer of params.type ("Permute" or "Reshape") inside.
    explicit SkippableLayer(const cv::dnn::LayerParams& params);

    // While on, forward() leaves the output as it is: for a pass whose reader
    // takes what it needs from this layer's input.
    void setSkipping(bool on) { skipping = on; }

    bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int requiredOutputs,
        std::vector<cv::dnn::MatShape>& outputs, std::vector<cv::dnn::MatShape>& internals) const override;
    void finalize(cv::InputArrayOfArrays inputs, cv::OutputArrayOfArrays outputs) override;
    void forward(cv::InputArrayOfArrays inputs, cv::OutputArrayOfArrays outputs,
        cv::OutputArrayOfArrays internals) override;

private:
    cv::Ptr<cv::dnn::Layer> opencv; // OpenCV's layer for the same parameters
    bool skipping = false;
};

} // namespace fsdk
