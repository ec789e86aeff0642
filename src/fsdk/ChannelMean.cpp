// SPDX-License-Identifier: MIT
// The channel mean layer: which pooling layers it takes, the layer glue and the sums.
#include "ChannelMean.h"

#include <mutex>

#include "LayerArrays.h"

namespace fsdk {

namespace {

// The factory registered for the "Pooling" type: it hands each pooling layer's parameters to
// ChannelMean::create, which picks this layer or OpenCV's own.
cv::Ptr<cv::dnn::Layer> createPooling(cv::dnn::LayerParams& params)
{
    return ChannelMean::create(params);
}

// An average over the whole of each map.
bool globalAverage(const cv::dnn::LayerParams& params)
{
    // An unset pool counts as "max", so only an explicit average qualifies; lower-casing makes
    // "AVE" match as well.
    const cv::String pool = cv::toLowerCase(params.get<cv::String>("pool", "max"));
    // Axes or a per-dimension global flag send the layer to OpenCV's own, since only a mean over
    // the whole of each map is computed here.
    return pool == "ave" && params.get<bool>("global_pooling", false) && !params.has("axes")
        && !params.has("global_pooling_h") && !params.has("global_pooling_w")
        && !params.has("global_pooling_d");
}

// Lanes of independent partial sums: enough for the additions to overlap.
constexpr size_t Lanes = 32;

} // namespace

void ChannelMean::install()
{
    static std::once_flag once;
    // call_once registers the factory only on the first install, however often and from whichever
    // threads it is called.
    std::call_once(once, [] { cv::dnn::LayerFactory::registerLayer("Pooling", createPooling); });
}

cv::Ptr<cv::dnn::Layer> ChannelMean::create(cv::dnn::LayerParams& params)
{
    if (globalAverage(params))
        return cv::makePtr<ChannelMean>(params);
    return cv::dnn::PoolingLayer::create(params);
}

ChannelMean::ChannelMean(const cv::dnn::LayerParams& params)
    : WrappedLayer(params, cv::dnn::PoolingLayer::create(params))
{
}

void ChannelMean::planeMeans(const float* input, float* means, size_t planes, size_t size)
{
    // The caller keeps size at least 1; forward ensures it by requiring total(2) > 0.
    const float scale = 1.f / static_cast<float>(size);
    for (size_t p = 0; p < planes; ++p, input += size) {
        float lanes[Lanes] = {};
        size_t i = 0;
        // Whole rounds of 32 values, each lane summing every 32nd value; for a 32x32 map (size
        // 1024), 32 rounds cover it all and leave no tail.
        for (; i + Lanes <= size; i += Lanes) {
            for (size_t l = 0; l < Lanes; ++l)
                lanes[l] += input[i + l];
        }
        float sum = 0.f;
        // The fewer than 32 values left over, e.g. 4 when size is 100 after three rounds cover 96.
        for (; i < size; ++i)
            sum += input[i];
        for (size_t l = 0; l < Lanes; ++l)
            sum += lanes[l];
        means[p] = sum * scale;
    }
}

void ChannelMean::forward(
    cv::InputArrayOfArrays inputs_arr, cv::OutputArrayOfArrays outputs_arr, cv::OutputArrayOfArrays internals)
{
    std::vector<cv::Mat> inputCopy, outputCopy;
    const std::vector<cv::Mat>& inputs = inputMats(inputs_arr, inputCopy);
    std::vector<cv::Mat>& outputs = outputMats(outputs_arr, outputCopy);
    // One continuous 4-D float input with non-empty maps and a float output of one value per batch
    // and channel, e.g. 1x64x32x32 in, 64 values out.
    const bool plain = inputs.size() == 1 && outputs.size() == 1 && inputs[0].type() == CV_32F
        && outputs[0].type() == CV_32F && inputs[0].isContinuous() && outputs[0].isContinuous()
        && inputs[0].dims == 4 && inputs[0].total(2) > 0 && outputs[0].total() == inputs[0].total(0, 2);
    if (!plain) {
        opencv->forward(inputs_arr, outputs_arr, internals);
        return;
    }
    // planes is batch times channels and size is height times width, so means land in the output
    // in (batch, channel) order.
    planeMeans(inputs[0].ptr<float>(), outputs[0].ptr<float>(), inputs[0].total(0, 2), inputs[0].total(2));
}

} // namespace fsdk
