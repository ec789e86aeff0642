// SPDX-License-Identifier: MIT
// The residual sum layer: which element-wise layers it takes, and the layer glue.
#include "ResidualSum.h"

#include <mutex>

#include "LayerArrays.h"
#include "SumKernel.h"

namespace fsdk {

namespace {

// Registered for "Eltwise"; hands every such layer to create(), so only plain sums get this class.
cv::Ptr<cv::dnn::Layer> createSum(cv::dnn::LayerParams& params)
{
    return ResidualSum::create(params);
}

// A sum with no coefficients and the output as wide as the inputs.
bool plainSum(const cv::dnn::LayerParams& params)
{
    // An operation other than sum, in any letter case, goes to OpenCV; a missing operation
    // parameter does not rule the layer out.
    if (params.has("operation") && cv::toLowerCase(params.get<cv::String>("operation")) != "sum")
        return false;
    // Coefficients weight each input, which addPlanes cannot do.
    if (params.has("coeff"))
        return false;
    return !params.has("output_channels_mode")
        || cv::toLowerCase(params.get<cv::String>("output_channels_mode")) == "same";
}

} // namespace

void ResidualSum::install()
{
    static std::once_flag once;
    // call_once makes repeated or concurrent install() calls register the factory just once.
    std::call_once(once, [] { cv::dnn::LayerFactory::registerLayer("Eltwise", createSum); });
}

cv::Ptr<cv::dnn::Layer> ResidualSum::create(cv::dnn::LayerParams& params)
{
    if (plainSum(params))
        return cv::makePtr<ResidualSum>(params);
    return cv::dnn::EltwiseLayer::create(params);
}

ResidualSum::ResidualSum(const cv::dnn::LayerParams& params)
    : WrappedLayer(params, cv::dnn::EltwiseLayer::create(params))
{
}

bool ResidualSum::setActivation(const cv::Ptr<cv::dnn::ActivationLayer>& layer)
{
    // OpenCV's layer must accept the activation first; if it refuses, the fast path stays without
    // it too, so both paths give the same result.
    if (!opencv->setActivation(layer))
        return false;
    activation = layer;
    return true;
}

void ResidualSum::forward(
    cv::InputArrayOfArrays inputs_arr, cv::OutputArrayOfArrays outputs_arr, cv::OutputArrayOfArrays internals)
{
    std::vector<cv::Mat> inputCopy, outputCopy;
    const std::vector<cv::Mat>& inputs = inputMats(inputs_arr, inputCopy);
    std::vector<cv::Mat>& outputs = outputMats(outputs_arr, outputCopy);
    // The fast path needs two or more inputs and one continuous float output, each input float,
    // continuous and of the output's shape; anything else runs OpenCV's layer whole.
    bool plain = inputs.size() >= 2 && outputs.size() == 1 && outputs[0].type() == CV_32F
        && outputs[0].isContinuous();
    for (size_t i = 0; plain && i < inputs.size(); ++i)
        plain = inputs[i].type() == CV_32F && inputs[i].isContinuous() && inputs[i].size == outputs[0].size;
    if (!plain) {
        opencv->forward(inputs_arr, outputs_arr, internals);
        return;
    }
    cv::Mat& output = outputs[0];
    const size_t count = output.total();
    float* out = output.ptr<float>();
    // The first two inputs go into the output, then each further one is added in place (addPlanes
    // allows out to be a): three inputs give out = a + b, then out = out + c.
    addPlanes(inputs[0].ptr<float>(), inputs[1].ptr<float>(), out, count);
    for (size_t i = 2; i < inputs.size(); ++i)
        addPlanes(out, inputs[i].ptr<float>(), out, count);
    if (!activation.empty()) {
        // Per channel, as OpenCV's sum applies it (a channel-wise PReLU needs the channel).
        const int channels = output.dims > 1 ? output.size[1] : 1;
        // For a 1x32x16x16 output: 32 channels, a plane of 256 values, one item whose block starts
        // at out.
        const size_t plane = output.dims > 2 ? output.total(2) : 1;
        const int items = output.dims > 0 ? output.size[0] : 1;
        for (int n = 0; n < items; ++n) {
            float* item = out + static_cast<size_t>(n) * channels * plane;
            activation->forwardSlice(item, item, static_cast<int>(plane), plane, 0, channels);
        }
    }
}

} // namespace fsdk
