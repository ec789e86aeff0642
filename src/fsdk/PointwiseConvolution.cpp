// SPDX-License-Identifier: MIT
// Pointwise convolution: weight packing and the register-blocked product.
#include "PointwiseConvolution.h"

#include <algorithm>
#include <cstring>

namespace fsdk {

namespace {

constexpr int kRows = 12; // output channels per block
constexpr int kColumns = 32; // positions per block

// Sixteen floats: one AVX-512 register.
typedef float Vec16 __attribute__((vector_size(64)));

// Every block of kRows output channels over one strip of kColumns positions:
// 24 running sums of sixteen, two input loads and kRows broadcast weights per
// input channel. Writes `columns` positions of each output row, bias added.
#if defined(__x86_64__)
__attribute__((target("arch=x86-64-v4")))
#endif
#if defined(__SANITIZE_THREAD__)
__attribute__((no_sanitize("thread"))) // see SimdKernel.h
#endif
void productStrip(const float* packedWeights, const float* bias, const float* strip, int inChannels, int outChannels,
    float* out, size_t outStride, int columns)
{
    for (int first = 0; first < outChannels; first += kRows) {
        const float* w = packedWeights + static_cast<size_t>(first) * inChannels;
        const float* x = strip;
        Vec16 sums[kRows][2] = {};
        for (int c = 0; c < inChannels; ++c, w += kRows, x += kColumns) {
            Vec16 x0, x1; // unaligned loads
            std::memcpy(&x0, x, sizeof x0);
            std::memcpy(&x1, x + 16, sizeof x1);
            for (int r = 0; r < kRows; ++r) {
                sums[r][0] += w[r] * x0;
                sums[r][1] += w[r] * x1;
            }
        }
        const int rows = std::min(kRows, outChannels - first);
        for (int r = 0; r < rows; ++r) {
            const float b = bias[first + r];
            const Vec16 row[2] = { sums[r][0] + b, sums[r][1] + b };
            std::memcpy(out + static_cast<size_t>(first + r) * outStride, row, sizeof(float) * columns);
        }
    }
}

} // namespace

bool PointwiseConvolution::available()
{
#if defined(__x86_64__)
    static const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")
        && __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx512dq")
        && __builtin_cpu_supports("avx512vl");
    return avx512;
#else
    return false;
#endif
}

bool PointwiseConvolution::takes(const cv::dnn::LayerParams& params)
{
    if (!available() || !plainConvolution(params))
        return false;
    const cv::Mat& kernel = params.blobs[0];
    return groupOf(params) == 1 && kernel.size[2] == 1 && kernel.size[3] == 1 && strideOf(params) == 1
        && padOf(params) == 0;
}

PointwiseConvolution::PointwiseConvolution(const cv::dnn::LayerParams& params)
    : FoldedConvolution(params)
{
}

bool PointwiseConvolution::getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs,
    int /*requiredOutputs*/, std::vector<cv::dnn::MatShape>& outputs,
    std::vector<cv::dnn::MatShape>& /*internals*/) const
{
    CV_Assert(inputs.size() == 1 && inputs[0].size() == 4 && inputs[0][1] == inChannels);
    outputs.assign(1, cv::dnn::MatShape { inputs[0][0], outChannels, inputs[0][2], inputs[0][3] });
    return false;
}

void PointwiseConvolution::weightsChanged()
{
    // Block b holds, for each input channel, the weights of output channels
    // b * kRows and on, side by side; rows past the last output channel are zero.
    const int blocks = (outChannels + kRows - 1) / kRows;
    packedWeights.assign(static_cast<size_t>(blocks) * kRows * inChannels, 0.f);
    for (int k = 0; k < outChannels; ++k) {
        float* block = packedWeights.data() + static_cast<size_t>(k / kRows) * kRows * inChannels;
        const float* w = weights.data() + static_cast<size_t>(k) * inChannels;
        for (int c = 0; c < inChannels; ++c)
            block[static_cast<size_t>(c) * kRows + k % kRows] = w[c];
    }
}

void PointwiseConvolution::convolve(
    const float* input, int height, int width, float* output, int /*outHeight*/, int /*outWidth*/)
{
    const size_t positions = static_cast<size_t>(height) * width;
    // Each strip of kColumns positions is gathered once into contiguous rows, zero
    // past the last position, so the product reads it from the first-level cache.
    strip.assign(static_cast<size_t>(inChannels) * kColumns, 0.f);
    for (size_t first = 0; first < positions; first += kColumns) {
        const int columns = static_cast<int>(std::min<size_t>(kColumns, positions - first));
        for (int c = 0; c < inChannels; ++c)
            std::memcpy(strip.data() + static_cast<size_t>(c) * kColumns, input + c * positions + first,
                sizeof(float) * columns);
        productStrip(packedWeights.data(), bias.data(), strip.data(), inChannels, outChannels, output + first,
            positions, columns);
    }
}

} // namespace fsdk
