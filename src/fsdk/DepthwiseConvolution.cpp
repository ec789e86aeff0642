// SPDX-License-Identifier: MIT
// Depthwise convolution for OpenCV DNN networks: geometry checks, folding, and the plane kernels.
#include "DepthwiseConvolution.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace fsdk {

namespace {

// Every value of an integer parameter, or none when it is absent.
std::vector<int> intValues(const cv::dnn::LayerParams& params, const char* key)
{
    std::vector<int> values;
    if (!params.has(key))
        return values;
    const cv::dnn::DictValue& value = params.get(key);
    if (!value.isInt())
        return { -1 }; // a value no check below accepts
    for (int i = 0; i < value.size(); ++i)
        values.push_back(value.get<int>(i));
    return values;
}

// True when every value the keys give equals `expected`, or no key is present.
bool allEqual(const cv::dnn::LayerParams& params, std::initializer_list<const char*> keys, int expected)
{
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

int strideOf(const cv::dnn::LayerParams& params)
{
    return singleValue(params, { "stride", "stride_h", "stride_w" }, 1);
}

int padOf(const cv::dnn::LayerParams& params)
{
    return singleValue(params, { "pad", "pad_h", "pad_w", "pads_begin", "pads_end" }, 0);
}

cv::Ptr<cv::dnn::Layer> createConvolution(cv::dnn::LayerParams& params)
{
    return DepthwiseConvolutionLayer::create(params);
}

// The sums below are the whole cost of the layer. Built for the baseline x86-64
// instruction set they run at half of what AVX2 with FMA gives, so on x86-64
// they are also built for that level and picked at load time by the CPU.
#if defined(__x86_64__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define FSDK_KERNEL __attribute__((target_clones("arch=x86-64-v3", "default")))
#endif
#endif
#ifndef FSDK_KERNEL
#define FSDK_KERNEL
#endif

// acc[k] = b + sum of w[t] * taps[t][k] over the nine taps of a 3x3 kernel.
FSDK_KERNEL void sum3x3(
    const float* const* taps, const float* w, float b, float* __restrict acc, size_t count)
{
    const float* __restrict t0 = taps[0];
    const float* __restrict t1 = taps[1];
    const float* __restrict t2 = taps[2];
    const float* __restrict t3 = taps[3];
    const float* __restrict t4 = taps[4];
    const float* __restrict t5 = taps[5];
    const float* __restrict t6 = taps[6];
    const float* __restrict t7 = taps[7];
    const float* __restrict t8 = taps[8];
    const float w0 = w[0], w1 = w[1], w2 = w[2], w3 = w[3], w4 = w[4], w5 = w[5], w6 = w[6], w7 = w[7],
                w8 = w[8];
    for (size_t k = 0; k < count; ++k) {
        acc[k] = b + w0 * t0[k] + w1 * t1[k] + w2 * t2[k] + w3 * t3[k] + w4 * t4[k] + w5 * t5[k] + w6 * t6[k]
            + w7 * t7[k] + w8 * t8[k];
    }
}

// acc[k] += w * tap[k]: one tap of any other kernel size.
// Output rows at least this wide are summed in place; narrower ones in one flat pass.
constexpr int kDirectRowWidth = 32;

FSDK_KERNEL void addTap(const float* __restrict tap, float w, float* __restrict acc, size_t count)
{
    for (size_t k = 0; k < count; ++k)
        acc[k] += w * tap[k];
}

} // namespace

void DepthwiseConvolutionLayer::install()
{
    static std::once_flag once;
    std::call_once(once, [] { cv::dnn::LayerFactory::registerLayer("Convolution", createConvolution); });
}

bool DepthwiseConvolutionLayer::takes(const cv::dnn::LayerParams& params)
{
    if (params.blobs.empty() || params.blobs[0].dims != 4 || params.blobs[0].type() != CV_32F)
        return false;
    const cv::Mat& kernel = params.blobs[0];
    const int group = params.get<int>("group", 1);
    if (group <= 1 || kernel.size[0] != group || kernel.size[1] != 1)
        return false;
    if (params.get<int>("num_output", group) != group)
        return false;
    if (params.blobs.size() > 2
        || (params.blobs.size() == 2
            && (params.blobs[1].total() != static_cast<size_t>(group) || params.blobs[1].type() != CV_32F)))
        return false;
    if (params.has("pad_mode") && !params.get<cv::String>("pad_mode").empty())
        return false;
    if (!allEqual(params, { "dilation", "dilation_h", "dilation_w" }, 1))
        return false;
    // Kernel sizes given as parameters must agree with the weights.
    const std::vector<int> size = intValues(params, "kernel_size");
    if (!size.empty()
        && !(size.size() == 2 ? size[0] == kernel.size[2] && size[1] == kernel.size[3]
                              : size.size() == 1 && size[0] == kernel.size[2] && size[0] == kernel.size[3]))
        return false;
    if (!allEqual(params, { "kernel_h" }, kernel.size[2])
        || !allEqual(params, { "kernel_w" }, kernel.size[3]))
        return false;
    const int stride = strideOf(params);
    const int pad = padOf(params);
    return (stride == 1 || stride == 2) && pad >= 0 && pad < std::min(kernel.size[2], kernel.size[3]);
}

cv::Ptr<cv::dnn::Layer> DepthwiseConvolutionLayer::create(cv::dnn::LayerParams& params)
{
    if (takes(params))
        return cv::makePtr<DepthwiseConvolutionLayer>(params);
    return cv::dnn::ConvolutionLayer::create(params);
}

DepthwiseConvolutionLayer::DepthwiseConvolutionLayer(const cv::dnn::LayerParams& params)
    : Layer(params)
{
    const cv::Mat& kernel = params.blobs[0];
    channels = kernel.size[0];
    kernelHeight = kernel.size[2];
    kernelWidth = kernel.size[3];
    stride = strideOf(params);
    pad = padOf(params);
    const float* w = kernel.ptr<float>();
    weights.assign(w, w + kernel.total());
    bias.assign(channels, 0.f);
    if (params.blobs.size() == 2) {
        const cv::Mat b = params.blobs[1].reshape(1, 1);
        bias.assign(b.ptr<float>(), b.ptr<float>() + channels);
    }
}

bool DepthwiseConvolutionLayer::getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs,
    int /*requiredOutputs*/, std::vector<cv::dnn::MatShape>& outputs,
    std::vector<cv::dnn::MatShape>& /*internals*/) const
{
    CV_Assert(inputs.size() == 1 && inputs[0].size() == 4 && inputs[0][1] == channels);
    const int outHeight = (inputs[0][2] + 2 * pad - kernelHeight) / stride + 1;
    const int outWidth = (inputs[0][3] + 2 * pad - kernelWidth) / stride + 1;
    CV_Assert(outHeight > 0 && outWidth > 0);
    outputs.assign(1, cv::dnn::MatShape { inputs[0][0], channels, outHeight, outWidth });
    return false;
}

int64 DepthwiseConvolutionLayer::getFLOPS(
    const std::vector<cv::dnn::MatShape>& /*inputs*/, const std::vector<cv::dnn::MatShape>& outputs) const
{
    int64 flops = 0;
    for (const cv::dnn::MatShape& shape : outputs)
        flops += static_cast<int64>(cv::dnn::total(shape)) * kernelHeight * kernelWidth * 2;
    return flops;
}

bool DepthwiseConvolutionLayer::setActivation(const cv::Ptr<cv::dnn::ActivationLayer>& layer)
{
    // Only activations known to work channel by channel through forwardSlice.
    if (layer.dynamicCast<cv::dnn::ReLULayer>().empty() && layer.dynamicCast<cv::dnn::ReLU6Layer>().empty()
        && layer.dynamicCast<cv::dnn::ChannelsPReLULayer>().empty())
        return false;
    activation = layer;
    return true;
}

bool DepthwiseConvolutionLayer::tryFuse(cv::Ptr<cv::dnn::Layer>& top)
{
    // A scale after the activation is not a scale of the convolution.
    if (!activation.empty())
        return false;
    cv::Mat scale, shift;
    top->getScaleShift(scale, shift);
    if (scale.empty() && shift.empty())
        return false;
    const auto usable = [this](const cv::Mat& m) {
        return m.empty()
            || (m.type() == CV_32F && m.isContinuous()
                && (m.total() == 1 || m.total() == static_cast<size_t>(channels)));
    };
    if (!usable(scale) || !usable(shift))
        return false;
    const int taps = kernelHeight * kernelWidth;
    for (int c = 0; c < channels; ++c) {
        const float s = scale.empty() ? 1.f : scale.ptr<float>()[scale.total() == 1 ? 0 : c];
        const float t = shift.empty() ? 0.f : shift.ptr<float>()[shift.total() == 1 ? 0 : c];
        for (int k = 0; k < taps; ++k)
            weights[static_cast<size_t>(c) * taps + k] *= s;
        bias[c] = bias[c] * s + t;
    }
    return true;
}

void DepthwiseConvolutionLayer::forward(cv::InputArrayOfArrays inputs_arr,
    cv::OutputArrayOfArrays outputs_arr, cv::OutputArrayOfArrays /*internals*/)
{
    std::vector<cv::Mat> inputs, outputs;
    inputs_arr.getMatVector(inputs);
    outputs_arr.getMatVector(outputs);
    CV_Assert(inputs.size() == 1 && outputs.size() == 1);
    const cv::Mat& input = inputs[0];
    cv::Mat& output = outputs[0];
    CV_Assert(
        input.type() == CV_32F && output.type() == CV_32F && input.isContinuous() && output.isContinuous());
    CV_Assert(input.dims == 4 && output.dims == 4 && input.size[1] == channels && output.size[1] == channels);
    const int batch = input.size[0], height = input.size[2], width = input.size[3];
    const int outHeight = output.size[2], outWidth = output.size[3];
    const size_t inPlane = static_cast<size_t>(height) * width;
    const size_t outPlane = static_cast<size_t>(outHeight) * outWidth;
    for (int n = 0; n < batch; ++n) {
        for (int c = 0; c < channels; ++c) {
            const size_t plane = static_cast<size_t>(n) * channels + c;
            float* dst = output.ptr<float>() + plane * outPlane;
            convolvePlane(input.ptr<float>() + plane * inPlane, height, width, c, dst, outHeight, outWidth);
            if (!activation.empty())
                activation->forwardSlice(dst, dst, static_cast<int>(outPlane), outPlane, c, c + 1);
        }
    }
}

void DepthwiseConvolutionLayer::convolvePlane(
    const float* src, int height, int width, int channel, float* dst, int outHeight, int outWidth)
{
    // The input plane goes into a zero-bordered copy split into stride x stride
    // phase planes (row and column modulo stride). Output k = y * phaseCols + x
    // then reads every tap at a fixed offset from k in one of the phase planes,
    // so each sum is one flat loop with no border tests, which the compiler
    // vectorises; the columns past outWidth are computed and dropped.
    const int paddedHeight = height + 2 * pad;
    const int paddedWidth = width + 2 * pad;
    const int phaseRows = (paddedHeight + stride - 1) / stride;
    const int phaseCols = (paddedWidth + stride - 1) / stride;
    const size_t phaseSize = static_cast<size_t>(phaseRows) * phaseCols;
    // Slack after the phases: the last row's dropped columns read past it.
    const size_t paddedSize = phaseSize * stride * stride + kernelWidth;
    if (padded.size() != paddedSize || paddedFor != cv::Size(width, height)) {
        // The borders are never written below, so they stay zero for every plane of this size.
        padded.assign(paddedSize, 0.f);
        paddedFor = cv::Size(width, height);
    }
    for (int y = 0; y < height; ++y) {
        const float* row = src + static_cast<size_t>(y) * width;
        const int r = y + pad;
        float* const planes
            = padded.data() + (r % stride) * stride * phaseSize + static_cast<size_t>(r / stride) * phaseCols;
        if (stride == 1) {
            std::memcpy(planes + pad, row, sizeof(float) * width);
            continue;
        }
        // Stride 2: padded column c goes to phase c % 2 at index c / 2.
        for (int phase = 0; phase < 2; ++phase) {
            const int first = pad + ((pad + phase) & 1); // first input column x with (x + pad) % 2 == phase
            const int x0 = first - pad;
            if (x0 >= width)
                continue;
            float* __restrict out = planes + phase * phaseSize + first / 2;
            const int n = (width - x0 + 1) / 2;
            for (int i = 0; i < n; ++i)
                out[i] = row[x0 + 2 * i];
        }
    }

    const int taps = kernelHeight * kernelWidth;
    const float* w = weights.data() + static_cast<size_t>(channel) * taps;
    const float b = bias[channel];
    const auto tap = [&](int i, int j) {
        return padded.data() + ((i % stride) * stride + j % stride) * phaseSize
            + static_cast<size_t>(i / stride) * phaseCols + j / stride;
    };
    if (kernelHeight == 3 && kernelWidth == 3 && outWidth >= kDirectRowWidth) {
        // Wide rows: each output row straight into place.
        for (int y = 0; y < outHeight; ++y) {
            const size_t offset = static_cast<size_t>(y) * phaseCols;
            const float* const taps[9] = { tap(0, 0) + offset, tap(0, 1) + offset, tap(0, 2) + offset,
                tap(1, 0) + offset, tap(1, 1) + offset, tap(1, 2) + offset, tap(2, 0) + offset,
                tap(2, 1) + offset, tap(2, 2) + offset };
            sum3x3(taps, w, b, dst + static_cast<size_t>(y) * outWidth, outWidth);
        }
        return;
    }
    // Narrow rows: one flat pass over whole phase rows, then the valid columns copied out.
    const size_t count = static_cast<size_t>(outHeight) * phaseCols;
    accumulator.resize(count);
    float* __restrict acc = accumulator.data();
    if (kernelHeight == 3 && kernelWidth == 3) {
        const float* const taps[9] = { tap(0, 0), tap(0, 1), tap(0, 2), tap(1, 0), tap(1, 1), tap(1, 2),
            tap(2, 0), tap(2, 1), tap(2, 2) };
        sum3x3(taps, w, b, acc, count);
    } else {
        std::fill(acc, acc + count, b);
        for (int i = 0; i < kernelHeight; ++i) {
            for (int j = 0; j < kernelWidth; ++j)
                addTap(tap(i, j), w[i * kernelWidth + j], acc, count);
        }
    }
    for (int y = 0; y < outHeight; ++y)
        std::memcpy(dst + static_cast<size_t>(y) * outWidth, acc + static_cast<size_t>(y) * phaseCols,
            sizeof(float) * outWidth);
}

} // namespace fsdk
