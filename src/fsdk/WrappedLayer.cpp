// SPDX-License-Identifier: MIT
// A layer of the engine's own that holds OpenCV's layer for the same parameters.
#include "WrappedLayer.h"

#include <utility>

namespace fsdk {

// The base Layer is set up from the same params as OpenCV's layer, so both carry the same name,
// type and blobs; opencv must not be null, since every method below dereferences it.
WrappedLayer::WrappedLayer(const cv::dnn::LayerParams& params, cv::Ptr<cv::dnn::Layer> opencv)
    : Layer(params)
    , opencv(std::move(opencv))
{
}

bool WrappedLayer::getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int requiredOutputs,
    std::vector<cv::dnn::MatShape>& outputs, std::vector<cv::dnn::MatShape>& internals) const
{
    return opencv->getMemoryShapes(inputs, requiredOutputs, outputs, internals);
}

void WrappedLayer::finalize(cv::InputArrayOfArrays inputs, cv::OutputArrayOfArrays outputs)
{
    opencv->finalize(inputs, outputs);
}

// Inputs, outputs and internals go to OpenCV's layer unchanged, so they must have the shapes its
// getMemoryShapes reported; a subclass that handles only some cases can call this for the rest.
void WrappedLayer::forward(
    cv::InputArrayOfArrays inputs, cv::OutputArrayOfArrays outputs, cv::OutputArrayOfArrays internals)
{
    opencv->forward(inputs, outputs, internals);
}

int64 WrappedLayer::getFLOPS(
    const std::vector<cv::dnn::MatShape>& inputs, const std::vector<cv::dnn::MatShape>& outputs) const
{
    return opencv->getFLOPS(inputs, outputs);
}

} // namespace fsdk
