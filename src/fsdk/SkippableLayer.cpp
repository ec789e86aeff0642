// SPDX-License-Identifier: MIT
// OpenCV's permute and reshape layers, which the box model's head decoding can switch off.
#include "SkippableLayer.h"

#include <mutex>

#include <opencv2/dnn/all_layers.hpp>

namespace fsdk {

namespace {

cv::Ptr<cv::dnn::Layer> createSkippable(cv::dnn::LayerParams& params)
{
    return cv::makePtr<SkippableLayer>(params);
}

} // namespace

void SkippableLayer::install()
{
    static std::once_flag once;
    // Both types share one factory; call_once keeps repeated or concurrent installs to a single
    // registration each.
    std::call_once(once, [] {
        cv::dnn::LayerFactory::registerLayer("Permute", createSkippable);
        cv::dnn::LayerFactory::registerLayer("Reshape", createSkippable);
    });
}

SkippableLayer::SkippableLayer(const cv::dnn::LayerParams& params)
    : WrappedLayer(params,
        params.type == "Reshape" ? cv::Ptr<cv::dnn::Layer>(cv::dnn::ReshapeLayer::create(params))
                                 : cv::Ptr<cv::dnn::Layer>(cv::dnn::PermuteLayer::create(params)))
{
}

void SkippableLayer::forward(
    cv::InputArrayOfArrays inputs, cv::OutputArrayOfArrays outputs, cv::OutputArrayOfArrays internals)
{
    // While skipping, the output keeps whatever it held before; nothing clears it.
    if (!skipping)
        opencv->forward(inputs, outputs, internals);
}

} // namespace fsdk
