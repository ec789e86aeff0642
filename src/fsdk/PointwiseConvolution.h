// SPDX-License-Identifier: MIT
// Pointwise (1x1) convolution for the engine's networks: a matrix product per frame.
#pragma once

#include <vector>

#include "FoldedConvolution.h"

namespace fsdk {

// Takes ungrouped 1x1 convolutions with stride 1 and no padding: output
// channel k at position p is the bias plus the weights of k times the input
// channels at p. Computed in AVX-512 register blocks of up to 12 output
// channels by 32 positions over packed weights, read straight from the input
// planes and written in place, it runs 20 to 80 % faster than OpenCV 4.6,
// whose own kernel is as fast as this one built for AVX2: on CPUs without
// AVX-512 these convolutions stay with OpenCV.
class PointwiseConvolution : public FoldedConvolution {
public:
    // Whether the AVX-512 layers run here (cpuFeatures().avx512).
    static bool available();
    static bool takes(const cv::dnn::LayerParams& params);

    explicit PointwiseConvolution(const cv::dnn::LayerParams& params);

    bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int requiredOutputs,
        std::vector<cv::dnn::MatShape>& outputs, std::vector<cv::dnn::MatShape>& internals) const override;
    // Also picks the kernels for the activation: the bias alone, the slopes, or slopes and bounds.
    bool setActivation(const cv::Ptr<cv::dnn::ActivationLayer>& layer) override;

    // The layer's product, bias and activation included, on `positions`
    // consecutive positions of every plane: input plane c starts at
    // input + c * inPlane, output plane k at output + k * outPlane. Reads up
    // to a strip past the last position of each input plane.
    void convolveRows(const float* input, size_t inPlane, size_t positions, float* output, size_t outPlane);

protected:
    static constexpr int stripColumns = 32; // positions per strip

    // Scratch for `rows` rows of a strip, each on its own pair of cache lines; valid until the next call.
    float* stripRows(int rows);
    // Every output channel over one strip: rows holds weightsPerOutput rows of
    // stripColumns values, the inputs each weight multiplies at the strip's
    // positions (zero past `columns`); out is the strip's first position in the
    // first output plane, outStride the plane size.
    void multiplyStrip(const float* rows, int columns, float* out, size_t outStride);
    // The same over `strips` strips gathered one after the other, the last
    // one holding `lastColumns` positions; out is the first strip's first position.
    void multiplyTile(const float* rows, int strips, int lastColumns, float* out, size_t outStride);

    // Every output channel over `positions` positions from base on, each
    // weight's inputs read in place: weight row c * taps + t multiplies the
    // run at base + c * plane + offsets[t]. Reads up to a strip past the last
    // position; out is the first position in the first output plane.
    void multiplyTaps(const float* base, size_t plane, const int* offsets, int taps, size_t positions,
        float* out, size_t outStride);

    void convolve(
        const float* input, int height, int width, float* output, int outHeight, int outWidth) override;
    void weightsChanged() override;
    bool activatesInKernel() const override { return true; }

private:
    int activationKind = 0; // the kernels' epilogue; 0 (the bias alone) when there is no activation
    std::vector<float> packedWeights; // per block of output channels: inChannels x block rows
    std::vector<float> strip; // scratch: inChannels x 32 positions of the input, from a 64-byte boundary
};

} // namespace fsdk
