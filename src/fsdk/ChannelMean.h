// SPDX-License-Identifier: MIT
// The mean of each channel over its whole map (global average pooling) for OpenCV DNN.
#pragma once

#include <vector>

#include <opencv2/dnn.hpp>
#include <opencv2/dnn/all_layers.hpp>

#include "WrappedLayer.h"

namespace fsdk {

// The liveness network's squeeze-and-excitation blocks start with the mean of
// each channel over its map (64x32x32, 128x16x16, 128x8x8). OpenCV 4.6 adds a
// channel's values one after the other into one sum, so each addition waits for
// the one before: 0.06 ms for the 64x32x32 map, ten times what reading it
// costs. This layer stands in for OpenCV's "Pooling" layer: a global average
// of a float map runs here, with several independent partial sums per channel;
// every other pooling is handed to OpenCV's own layer, which it holds. The
// means differ from OpenCV's only by the order of the additions (a few units
// in the last place).
class ChannelMean : public WrappedLayer {
public:
    // Registers the factory below for the "Pooling" type, once per process.
    static void install();

    // This layer for a global average, OpenCV's own for every other pooling.
    static cv::Ptr<cv::dnn::Layer> create(cv::dnn::LayerParams& params);

    explicit ChannelMean(const cv::dnn::LayerParams& params);

    void forward(cv::InputArrayOfArrays inputs, cv::OutputArrayOfArrays outputs,
        cv::OutputArrayOfArrays internals) override;

    // The mean of each of `planes` runs of `size` floats (size >= 1).
    static void planeMeans(const float* input, float* means, size_t planes, size_t size);
};

} // namespace fsdk
