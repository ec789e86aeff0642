// SPDX-License-Identifier: MIT
// The engine's convolution layers: parameter checks, folding of scales and activations, the factory.
#include "FoldedConvolution.h"

#include <limits>
#include <mutex>

#include "BandedBlock.h"
#include "DenseConvolution.h"
#include "DepthwiseConvolution.h"
#include "LayerArrays.h"
#include "PointwiseConvolution.h"

namespace fsdk {

namespace {

// Every value of an integer parameter, or none when it is absent.
std::vector<int> intValues(const cv::dnn::LayerParams& params, const char* key)
{
    // An absent key gives an empty list, so callers treat that parameter as unspecified; a present
    // integer value gives every one of its elements, so "stride" as [2, 2] yields two entries.
    std::vector<int> values;
    if (!params.has(key))
        return values;
    const cv::dnn::DictValue& value = params.get(key);
    if (!value.isInt())
        return { -1 }; // a value no check accepts
    for (int i = 0; i < value.size(); ++i)
        values.push_back(value.get<int>(i));
    return values;
}

// True when every value the keys give equals `expected`, or no key is present.
bool allEqual(const cv::dnn::LayerParams& params, std::initializer_list<const char*> keys, int expected)
{
    // A key that is absent contributes nothing, so a layer with no dilation keys at all passes;
    // dilation_h = 2 with expected 1 fails.
    for (const char* key : keys) {
        for (int value : intValues(params, key)) {
            if (value != expected)
                return false;
        }
    }
    return true;
}

// The one value the keys give, or `fallback` when none is present; -1 when they disagree.
int singleValue(const cv::dnn::LayerParams& params, std::initializer_list<const char*> keys, int fallback)
{
    // The first value found replaces the fallback even when it differs from it, because seen is
    // still false. For example, stride_h = 2 and stride_w = 2 give 2, and stride = [2, 1] gives -1
    // at its second element.
    int found = fallback;
    bool seen = false;
    for (const char* key : keys) {
        for (int value : intValues(params, key)) {
            if (seen && value != found)
                return -1;
            found = value;
            seen = true;
        }
    }
    return found;
}

// Adapter with the plain function signature the layer factory registers, forwarding to create.
cv::Ptr<cv::dnn::Layer> createConvolution(cv::dnn::LayerParams& params)
{
    return FoldedConvolution::create(params);
}

} // namespace

void FoldedConvolution::install()
{
    // call_once makes concurrent or repeated install calls register the constructor only once.
    static std::once_flag once;
    std::call_once(once, [] { cv::dnn::LayerFactory::registerLayer("Convolution", createConvolution); });
}

cv::Ptr<cv::dnn::Layer> FoldedConvolution::create(cv::dnn::LayerParams& params)
{
    // The first derived layer whose takes accepts the parameters wins, in this order; a
    // convolution none of them takes goes to OpenCV's own layer.
    if (DepthwiseConvolution::takes(params))
        return cv::makePtr<DepthwiseConvolution>(params);
    if (PointwiseConvolution::takes(params))
        return cv::makePtr<PointwiseConvolution>(params);
    if (DenseConvolution::takes(params))
        return cv::makePtr<DenseConvolution>(params);
    return cv::dnn::ConvolutionLayer::create(params);
}

bool FoldedConvolution::plainConvolution(const cv::dnn::LayerParams& params, bool dilated)
{
    // One blob is the weights; a second, if present, is the bias.
    if (params.blobs.empty() || params.blobs.size() > 2)
        return false;
    const cv::Mat& kernel = params.blobs[0];
    // The kernel is outputs x inputs per group x height x width; it must be continuous float so
    // the constructor can copy it flat.
    if (kernel.dims != 4 || kernel.type() != CV_32F || !kernel.isContinuous() || kernel.total() == 0)
        return false;
    const int outputs = kernel.size[0];
    // Group must be positive (a disagreement gives -1 and is rejected) and divide the outputs;
    // num_output, when given, must equal the weight rows. For example, 32 outputs with group 32
    // pass, and group 3 fails.
    if (groupOf(params) <= 0 || outputs % groupOf(params) != 0
        || params.get<int>("num_output", outputs) != outputs)
        return false;
    // A bias must hold exactly one continuous float per output.
    if (params.blobs.size() == 2
        && (params.blobs[1].total() != static_cast<size_t>(outputs) || params.blobs[1].type() != CV_32F
            || !params.blobs[1].isContinuous()))
        return false;
    // Any non-empty padding mode is refused, which leaves that convolution to OpenCV.
    if (params.has("pad_mode") && !params.get<cv::String>("pad_mode").empty())
        return false;
    // With dilated, the dilation keys must agree on one value of at least 1; without it, every
    // dilation value given must be 1.
    if (dilated ? dilationOf(params) < 1 : !allEqual(params, { "dilation", "dilation_h", "dilation_w" }, 1))
        return false;
    const std::vector<int> size = intValues(params, "kernel_size");
    // kernel_size may be absent, give height and width, or give one value for a square kernel. For
    // a 3x3 kernel, [3] and [3, 3] pass and [3, 5] fails.
    const bool sizeAgrees = size.empty()
        || (size.size() == 2 && size[0] == kernel.size[2] && size[1] == kernel.size[3])
        || (size.size() == 1 && size[0] == kernel.size[2] && size[0] == kernel.size[3]);
    return sizeAgrees && allEqual(params, { "kernel_h" }, kernel.size[2])
        && allEqual(params, { "kernel_w" }, kernel.size[3]);
}

int FoldedConvolution::groupOf(const cv::dnn::LayerParams& params)
{
    return singleValue(params, { "group" }, 1);
}

int FoldedConvolution::strideOf(const cv::dnn::LayerParams& params)
{
    return singleValue(params, { "stride", "stride_h", "stride_w" }, 1);
}

// pads_begin and pads_end count as one key set, so asymmetric padding such as pads_begin [1, 1]
// with pads_end [0, 0] gives -1.
int FoldedConvolution::padOf(const cv::dnn::LayerParams& params)
{
    return singleValue(params, { "pad", "pad_h", "pad_w", "pads_begin", "pads_end" }, 0);
}

int FoldedConvolution::dilationOf(const cv::dnn::LayerParams& params)
{
    return singleValue(params, { "dilation", "dilation_h", "dilation_w" }, 1);
}

FoldedConvolution::FoldedConvolution(const cv::dnn::LayerParams& params)
    : Layer(params)
{
    // Relies on blobs[0] being the continuous 4-D float kernel that plainConvolution checks for.
    const cv::Mat& kernel = params.blobs[0];
    outChannels = kernel.size[0];
    // kernel.size[1] is inputs per group. A depthwise layer with kernel 32x1x3x3 and group 32 gets
    // inChannels 32 and weightsPerOutput 9.
    inChannels = kernel.size[1] * groupOf(params);
    weightsPerOutput = kernel.size[1] * kernel.size[2] * kernel.size[3];
    const float* w = kernel.ptr<float>();
    weights.assign(w, w + kernel.total());
    // With no bias blob, every output's bias stays 0.
    bias.assign(outChannels, 0.f);
    if (params.blobs.size() == 2) {
        const float* b = params.blobs[1].ptr<float>();
        bias.assign(b, b + outChannels);
    }
    // Slope 1 and infinite bounds form the identity, so the per-channel activation changes nothing
    // until setActivation describes one.
    slopes.assign(outChannels, 1.f);
    lows.assign(outChannels, -std::numeric_limits<float>::infinity());
    highs.assign(outChannels, std::numeric_limits<float>::infinity());
}

int64 FoldedConvolution::getFLOPS(
    const std::vector<cv::dnn::MatShape>& /*inputs*/, const std::vector<cv::dnn::MatShape>& outputs) const
{
    // Each output element costs weightsPerOutput multiply-adds, counted as two operations each. A
    // 1x32x56x56 output with 9 weights per output gives 100352 x 9 x 2 = 1806336.
    int64 flops = 0;
    for (const cv::dnn::MatShape& shape : outputs)
        flops += static_cast<int64>(cv::dnn::total(shape)) * weightsPerOutput * 2;
    return flops;
}

bool FoldedConvolution::setActivation(const cv::Ptr<cv::dnn::ActivationLayer>& layer)
{
    // Only activations known to work on channel ranges through forwardSlice.
    if (layer.empty()
        || (layer.dynamicCast<cv::dnn::ReLULayer>().empty()
            && layer.dynamicCast<cv::dnn::ReLU6Layer>().empty()
            && layer.dynamicCast<cv::dnn::ChannelsPReLULayer>().empty()))
        return false;
    // The layer takes the activation even when its parameters cannot be described;
    // activationDescribed then stays false and forward runs the activation after convolve.
    activation = layer;
    // The three as OpenCV computes them: x >= 0 ? x : x * slope, and ReLU6's clamp.
    activationDescribed = true;
    // ReLU sets one negative slope for all channels; a slope of 0 is what rectifiedEverywhere
    // looks for. ReLU6 sets only the clamp bounds. PReLU is described only when its blob holds one
    // continuous float slope per output.
    if (const auto relu = layer.dynamicCast<cv::dnn::ReLULayer>())
        slopes.assign(outChannels, relu->negativeSlope);
    else if (const auto relu6 = layer.dynamicCast<cv::dnn::ReLU6Layer>()) {
        lows.assign(outChannels, relu6->minValue);
        highs.assign(outChannels, relu6->maxValue);
    } else if (layer->blobs.size() == 1 && layer->blobs[0].type() == CV_32F && layer->blobs[0].isContinuous()
        && layer->blobs[0].total() == static_cast<size_t>(outChannels)) {
        const float* s = layer->blobs[0].ptr<float>();
        slopes.assign(s, s + outChannels);
    } else
        activationDescribed = false;
    return true;
}

bool FoldedConvolution::rectifiedEverywhere() const
{
    const float inf = std::numeric_limits<float>::infinity();
    // The default slopes of 1, any leaky slope, or any ReLU6 bound makes this false.
    for (int k = 0; k < outChannels; ++k) {
        if (slopes[k] != 0.f || lows[k] != -inf || highs[k] != inf)
            return false;
    }
    return true;
}

bool FoldedConvolution::tryFuse(cv::Ptr<cv::dnn::Layer>& top)
{
    // A scale after the activation is not a scale of the convolution.
    if (!activation.empty())
        return false;
    // Layers that are not a scale or shift leave both matrices empty, and then nothing is folded.
    cv::Mat scale, shift;
    top->getScaleShift(scale, shift);
    if (scale.empty() && shift.empty())
        return false;
    // A usable factor is absent, a single value applied to every channel, or one value per output
    // channel.
    const auto usable = [this](const cv::Mat& m) {
        return m.empty()
            || (m.type() == CV_32F && m.isContinuous()
                && (m.total() == 1 || m.total() == static_cast<size_t>(outChannels)));
    };
    if (!usable(scale) || !usable(shift))
        return false;
    // The fold is s(w·x + b) + t = (s·w)·x + (s·b + t). For example, s = 2, t = 1 and b = 0.5 give
    // a new bias of 2.
    for (int k = 0; k < outChannels; ++k) {
        const float s = scale.empty() ? 1.f : scale.ptr<float>()[scale.total() == 1 ? 0 : k];
        const float t = shift.empty() ? 0.f : shift.ptr<float>()[shift.total() == 1 ? 0 : k];
        float* w = weights.data() + static_cast<size_t>(k) * weightsPerOutput;
        for (int i = 0; i < weightsPerOutput; ++i)
            w[i] *= s;
        bias[k] = bias[k] * s + t;
    }
    // Marks the weights as changed so that derived layers rebuild whatever they built from them
    // before the next convolve.
    weightsPending = true;
    return true;
}

void FoldedConvolution::prepareWeights()
{
    // The flag starts true, so the first pass always calls weightsChanged; later passes do so only
    // after a fold.
    if (weightsPending) {
        weightsChanged();
        weightsPending = false;
    }
}

void FoldedConvolution::forward(cv::InputArrayOfArrays inputs_arr, cv::OutputArrayOfArrays outputs_arr,
    cv::OutputArrayOfArrays /*internals*/)
{
    std::vector<cv::Mat> inputCopy, outputCopy;
    const std::vector<cv::Mat>& inputs = inputMats(inputs_arr, inputCopy);
    std::vector<cv::Mat>& outputs = outputMats(outputs_arr, outputCopy);
    // Only one continuous float NCHW input and output are handled, with equal batch sizes and
    // channel counts that match the weights.
    CV_Assert(inputs.size() == 1 && outputs.size() == 1);
    const cv::Mat& input = inputs[0];
    cv::Mat& output = outputs[0];
    CV_Assert(
        input.type() == CV_32F && output.type() == CV_32F && input.isContinuous() && output.isContinuous());
    CV_Assert(input.dims == 4 && output.dims == 4 && input.size[0] == output.size[0]
        && input.size[1] == inChannels && output.size[1] == outChannels);
    // An armed block may compute this layer's whole pass; when its forward returns false, the
    // layer computes the pass itself below.
    if (block && block->forward(*this, input, output))
        return;
    prepareWeights();
    const int height = input.size[2], width = input.size[3];
    const int outHeight = output.size[2], outWidth = output.size[3];
    // Each batch item spans inChannels input planes and outChannels output planes; these strides
    // step between items.
    const size_t inItem = static_cast<size_t>(inChannels) * height * width;
    const size_t outPlane = static_cast<size_t>(outHeight) * outWidth;
    for (int n = 0; n < input.size[0]; ++n) {
        float* out = output.ptr<float>() + n * outPlane * outChannels;
        convolve(input.ptr<float>() + n * inItem, height, width, out, outHeight, outWidth);
        // The activation runs in place over outChannels planes of outPlane values each, unless the
        // kernel has already applied it.
        if (!activation.empty() && !(activationDescribed && activatesInKernel()))
            activation->forwardSlice(out, out, static_cast<int>(outPlane), outPlane, 0, outChannels);
    }
}

} // namespace fsdk
