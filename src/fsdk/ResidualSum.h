// SPDX-License-Identifier: MIT
// The sum of a few tensors of one shape (the networks' residual additions) for OpenCV DNN.
#pragma once

#include <vector>

#include <opencv2/dnn.hpp>
#include <opencv2/dnn/all_layers.hpp>

#include "WrappedLayer.h"

namespace fsdk {

// The engine's networks add a block's output to its input after most of their
// blocks. OpenCV 4.6 takes 6 to 8 us for such a sum of 8,192 values (a
// landmark network's 32x16x16 map), several times what reading and writing
// them costs, and the landmark network has nine of them. This layer stands in
// for OpenCV's "Eltwise" layer: a plain sum of inputs of one shape runs here,
// in one pass per input, with a following activation applied in place;
// everything else (other operations, coefficients, inputs of different
// shapes) is handed to OpenCV's own layer, which it holds.
class ResidualSum : public WrappedLayer {
public:
    // Registers the factory below for the "Eltwise" type, once per process.
    static void install();

    // This layer for a plain sum, OpenCV's own for every other element-wise operation.
    static cv::Ptr<cv::dnn::Layer> create(cv::dnn::LayerParams& params);

    explicit ResidualSum(const cv::dnn::LayerParams& params);

    void forward(cv::InputArrayOfArrays inputs, cv::OutputArrayOfArrays outputs,
        cv::OutputArrayOfArrays internals) override;
    bool setActivation(const cv::Ptr<cv::dnn::ActivationLayer>& layer) override;

private:
    cv::Ptr<cv::dnn::ActivationLayer> activation;
};

} // namespace fsdk
