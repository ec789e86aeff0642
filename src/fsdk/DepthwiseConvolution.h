// SPDX-License-Identifier: MIT
// Depthwise convolution for the engine's networks: each channel filtered by its own small kernel.
#pragma once

#include <cstdint>
#include <vector>

#include "FoldedConvolution.h"

namespace fsdk {

// Takes depthwise convolutions (one input and one output channel per group)
// with stride 1 or 2 and the same padding on every side; OpenCV 4.6 runs them
// at under 1 GMAC/s on the 16x16 and smaller maps these networks end with.
// The networks' own kind, 3x3 with padding 1, runs with AVX-512 where the
// CPU has it (planes of 4 or 8 columns as flat runs of sixteen positions,
// their taps lane shifts of the loaded registers; at stride 2, planes of 8,
// 16 or 32 columns with each tap one permute of two registers of input
// rows), as do global ones (the kernel covers the
// plane); the others, and every one on CPUs without it, on flat loops over
// zero-bordered copies of the planes that the compiler vectorises.
class DepthwiseConvolution : public FoldedConvolution {
public:
    static bool takes(const cv::dnn::LayerParams& params);

    explicit DepthwiseConvolution(const cv::dnn::LayerParams& params);

    bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int requiredOutputs,
        std::vector<cv::dnn::MatShape>& outputs, std::vector<cv::dnn::MatShape>& internals) const override;

    // Whether convolveRows takes planes `width` wide for a layer of this
    // stride: 3x3 layers with padding 1 that run with AVX-512 on rows.
    bool convolvesRows(int width, int stride) const;
    // Also notes whether the activation is a plain ReLU on every channel.
    bool setActivation(const cv::Ptr<cv::dnn::ActivationLayer>& layer) override;
    // The layer's row kernel, bias and activation included, on part of every
    // plane: input plane c starts at input + c * inPlane and holds `height`
    // rows, of which the first is taken as lying below the top padding row;
    // output plane c (outHeight rows) at output + c * outPlane. Output row y
    // reads input rows y * stride - 1 to y * stride + 1, those outside
    // [0, height) as padding. Only where convolvesRows is true.
    void convolveRows(const float* input, size_t inPlane, int height, int width, float* output,
        size_t outPlane, int outHeight, int outWidth);

protected:
    bool activatesInKernel() const override { return true; }
    void convolve(
        const float* input, int height, int width, float* output, int outHeight, int outWidth) override;

private:
    void convolvePlane(
        const float* src, int height, int width, int channel, float* dst, int outHeight, int outWidth);

    int kernelHeight = 0;
    int kernelWidth = 0;
    int stride = 1;
    int pad = 0;
    bool direct3x3 = false; // 3x3 with padding 1, straight from the input planes with AVX-512
    bool rectified = false; // a plain ReLU on every channel: the kernels activate in two steps
    std::vector<float> padded; // scratch: one zero-bordered input plane, split by stride phase
    cv::Size paddedFor; // the input plane size the borders of `padded` were laid out for
    std::vector<float> accumulator; // scratch: sums over whole phase rows
};

} // namespace fsdk
