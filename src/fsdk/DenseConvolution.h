// SPDX-License-Identifier: MIT
// Dense convolution for the engine's networks: every input channel into every output, any kernel.
#pragma once

#include <vector>

#include "PointwiseConvolution.h"

namespace fsdk {

// Takes ungrouped convolutions that are not plain pointwise ones: the
// networks' first 3x3 layers on three colour planes, and the detector's
// dilated 3x3 layers on few channels, where OpenCV 4.6 reaches 13 to 15 GMAC/s.
// Stride 2 (the first layers): the input planes are copied once, zero
// bordered, into their even and odd columns, where every tap of a strip of
// an output row is a plain run that the product reads in place. Stride 1:
// strips of rows a whole number of strips wide load their taps with plain
// loads; the other layers (the detector's dilated ones and its last heads)
// copy the input planes once into zero-bordered planes and read the taps in
// place there. Larger strides gather each strip's taps with AVX-512 gathers.
// Like the pointwise layer it needs AVX-512.
class DenseConvolution : public PointwiseConvolution {
public:
    static bool takes(const cv::dnn::LayerParams& params);

    explicit DenseConvolution(const cv::dnn::LayerParams& params);

    bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int requiredOutputs,
        std::vector<cv::dnn::MatShape>& outputs, std::vector<cv::dnn::MatShape>& internals) const override;

    // Whether the layer computes output rows on their own: stride 2.
    bool convolvesRows() const;
    // Lays out one input item (inChannels planes of height x width) for convolveRows.
    void prepareRows(const float* input, int height, int width);
    // Output rows [firstRow, firstRow + rows) of the input prepareRows laid
    // out, activated, into output: plane k at output + k * outPlane.
    void convolveRows(int firstRow, int rows, int outWidth, float* output, size_t outPlane);

protected:
    void convolve(
        const float* input, int height, int width, float* output, int outHeight, int outWidth) override;

private:
    // Stride 1: strips over zero-bordered copies of the planes, read with plain loads.
    void convolvePadded(
        const float* input, int height, int width, float* output, int outHeight, int outWidth);

    // Stride 2: strips over copies of the zero-bordered planes split into even and odd columns.
    void convolveSplit(const float* input, int height, int width, float* output, int outHeight, int outWidth);
    void splitInput(const float* input, int height, int width);
    void splitRows(int firstRow, int rows, int outWidth, float* output, size_t outPlane);

    int kernelHeight = 0;
    int kernelWidth = 0;
    int stride = 1;
    int pad = 0;
    int dilation = 1;
    std::vector<float> padded; // scratch: the zero-bordered input planes, then zero slack
    cv::Size paddedFor; // the input plane size the borders of `padded` were laid out for
    std::vector<int> tapOffsets; // scratch: each tap's offset in a padded plane
    int halfWidth = 0; // stride 2: the width of a split half-row in `padded`
    size_t splitPlane = 0; // stride 2: the size of one split input plane in `padded`
    std::vector<float> products; // scratch: the outputs over whole padded rows
};

} // namespace fsdk
