// SPDX-License-Identifier: MIT
// Depthwise convolution: geometry, and the plane kernels written for the loop vectoriser.
#include "DepthwiseConvolution.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "SimdKernel.h"

namespace fsdk {

namespace {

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

// The sum of a[k] * b[k], in eight running sums so that it vectorises.
FSDK_KERNEL float dot(const float* __restrict a, const float* __restrict b, size_t count)
{
    float sums[8] = {};
    size_t k = 0;
    for (; k + 8 <= count; k += 8) {
        for (int lane = 0; lane < 8; ++lane)
            sums[lane] += a[k + lane] * b[k + lane];
    }
    float total = 0.f;
    for (; k < count; ++k)
        total += a[k] * b[k];
    for (float sum : sums)
        total += sum;
    return total;
}

// first[i] = row[2i], second[i] = row[2i + 1]: a row split by column parity.
FSDK_KERNEL void splitColumns(
    const float* __restrict row, int width, float* __restrict first, float* __restrict second)
{
    const int pairs = width / 2;
    for (int i = 0; i < pairs; ++i) {
        first[i] = row[2 * i];
        second[i] = row[2 * i + 1];
    }
    if (width % 2 != 0)
        first[pairs] = row[width - 1];
}

// Output rows at least this wide are summed in place; narrower ones in one flat pass.
constexpr int kDirectRowWidth = 32;

// acc[k] += w * tap[k]: one tap of any other kernel size.
FSDK_KERNEL void addTap(const float* __restrict tap, float w, float* __restrict acc, size_t count)
{
    for (size_t k = 0; k < count; ++k)
        acc[k] += w * tap[k];
}

// The activation on a plane just written, while it is in the first-level cache:
// x < 0 ? x * slope : x, clamped to [low, high] (see FoldedConvolution).
FSDK_KERNEL void activate(float* __restrict plane, size_t count, float slope, float low, float high)
{
    for (size_t k = 0; k < count; ++k) {
        // Positive and negative parts rather than a choice, which GCC leaves as a branch:
        // exactly x or x * slope all the same.
        const float v = plane[k];
        const float x = (v > 0.f ? v : 0.f) + slope * (v < 0.f ? v : 0.f);
        const float raised = x < low ? low : x;
        plane[k] = raised > high ? high : raised;
    }
}

} // namespace

bool DepthwiseConvolution::takes(const cv::dnn::LayerParams& params)
{
    if (!plainConvolution(params))
        return false;
    const cv::Mat& kernel = params.blobs[0];
    const int group = groupOf(params);
    if (group <= 1 || kernel.size[0] != group || kernel.size[1] != 1)
        return false;
    const int stride = strideOf(params);
    const int pad = padOf(params);
    return (stride == 1 || stride == 2) && pad >= 0 && pad < std::min(kernel.size[2], kernel.size[3]);
}

DepthwiseConvolution::DepthwiseConvolution(const cv::dnn::LayerParams& params)
    : FoldedConvolution(params)
{
    kernelHeight = params.blobs[0].size[2];
    kernelWidth = params.blobs[0].size[3];
    stride = strideOf(params);
    pad = padOf(params);
}

bool DepthwiseConvolution::getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs,
    int /*requiredOutputs*/, std::vector<cv::dnn::MatShape>& outputs,
    std::vector<cv::dnn::MatShape>& /*internals*/) const
{
    CV_Assert(inputs.size() == 1 && inputs[0].size() == 4 && inputs[0][1] == inChannels);
    const int outHeight = (inputs[0][2] + 2 * pad - kernelHeight) / stride + 1;
    const int outWidth = (inputs[0][3] + 2 * pad - kernelWidth) / stride + 1;
    CV_Assert(outHeight > 0 && outWidth > 0);
    outputs.assign(1, cv::dnn::MatShape { inputs[0][0], outChannels, outHeight, outWidth });
    return false;
}

void DepthwiseConvolution::convolve(
    const float* input, int height, int width, float* output, int outHeight, int outWidth)
{
    const size_t inPlane = static_cast<size_t>(height) * width;
    const size_t outPlane = static_cast<size_t>(outHeight) * outWidth;
    for (int c = 0; c < outChannels; ++c) {
        float* const plane = output + c * outPlane;
        convolvePlane(input + c * inPlane, height, width, c, plane, outHeight, outWidth);
        if (slopes[c] != 1.f || lows[c] > -std::numeric_limits<float>::max()
            || highs[c] < std::numeric_limits<float>::max())
            activate(plane, outPlane, slopes[c], lows[c], highs[c]);
    }
}

void DepthwiseConvolution::convolvePlane(
    const float* src, int height, int width, int channel, float* dst, int outHeight, int outWidth)
{
    if (pad == 0 && kernelHeight == height && kernelWidth == width) {
        // A global depthwise convolution: one weighted sum per plane, no copy needed.
        *dst = bias[channel]
            + dot(src, weights.data() + static_cast<size_t>(channel) * weightsPerOutput,
                static_cast<size_t>(height) * width);
        return;
    }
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
        float* const even = planes + pad / 2;
        float* const odd = planes + phaseSize + pad / 2;
        if (pad % 2 == 0)
            splitColumns(row, width, even, odd);
        else
            splitColumns(row, width, odd, even + 1);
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
