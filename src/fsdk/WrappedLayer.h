// SPDX-License-Identifier: MIT
// A layer of the engine's own that holds OpenCV's layer for the same parameters.
#pragma once

#include <vector>

#include <opencv2/dnn.hpp>

namespace fsdk {

// The engine's stand-ins for OpenCV layers run their own code only for the
// cases they were written for and hand everything else to OpenCV's layer of
// the same parameters. The shapes, the set-up and the cost figure are always
// OpenCV's; forward() runs OpenCV's layer unless a subclass takes over.
class WrappedLayer : public cv::dnn::Layer {
public:
    WrappedLayer(const cv::dnn::LayerParams& params, cv::Ptr<cv::dnn::Layer> opencv);

    bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int requiredOutputs,
        std::vector<cv::dnn::MatShape>& outputs, std::vector<cv::dnn::MatShape>& internals) const override;
    void finalize(cv::InputArrayOfArrays inputs, cv::OutputArrayOfArrays outputs) override;
    void forward(cv::InputArrayOfArrays inputs, cv::OutputArrayOfArrays outputs,
        cv::OutputArrayOfArrays internals) override;
    int64 getFLOPS(const std::vector<cv::dnn::MatShape>& inputs,
        const std::vector<cv::dnn::MatShape>& outputs) const override;

protected:
    cv::Ptr<cv::dnn::Layer> opencv; // OpenCV's layer for the same parameters
};

} // namespace fsdk
