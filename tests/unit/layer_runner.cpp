// SPDX-License-Identifier: MIT
// Runs one network layer on its own.
#include "layer_runner.h"

#include <opencv2/dnn/shape_utils.hpp>

cv::Mat runLayer(const cv::Ptr<cv::dnn::Layer>& layer, std::vector<cv::Mat> inputs)
{
    std::vector<cv::dnn::MatShape> inShapes, outShapes, internalShapes;
    for (const cv::Mat& input : inputs)
        inShapes.push_back(cv::dnn::shape(input));
    layer->getMemoryShapes(inShapes, 1, outShapes, internalShapes);
    std::vector<cv::Mat> outputs, internals;
    for (const auto& shape : outShapes)
        outputs.emplace_back(shape, CV_32F);
    for (const auto& shape : internalShapes)
        internals.emplace_back(shape, CV_32F);
    layer->finalize(cv::_InputArray(inputs), cv::_OutputArray(outputs));
    layer->forward(inputs, outputs, internals);
    return outputs.at(0);
}

cv::Mat runLayer(const cv::Ptr<cv::dnn::Layer>& layer, const cv::Mat& input)
{
    return runLayer(layer, std::vector<cv::Mat> { input });
}
