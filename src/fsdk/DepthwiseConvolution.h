// SPDX-License-Identifier: MIT
// Depthwise convolution for OpenCV DNN networks, faster than OpenCV's own on small feature maps.
#pragma once

#include <vector>

#include <opencv2/dnn.hpp>
#include <opencv2/dnn/all_layers.hpp>
#include <opencv2/dnn/shape_utils.hpp>

namespace fsdk {

// The engine's networks are mobile designs: a third of their time in OpenCV 4.6
// goes to depthwise 3x3 convolutions, which it runs at under 1 GMAC/s on 14x14
// maps (against 20 and more for the pointwise ones around them). This layer
// takes the depthwise convolutions with plain geometry (stride 1 or 2, equal
// padding on every side, no dilation) and hands every other convolution back
// to OpenCV. It folds a following batch normalisation or scale into its
// weights and applies a following activation in place, as OpenCV's own does.
class DepthwiseConvolutionLayer : public cv::dnn::Layer {
public:
    // Registers the factory below for the "Convolution" type, once per process.
    // Networks read after this call use it; it changes nothing else.
    static void install();

    // The factory: this layer for depthwise convolutions it can take, OpenCV's
    // convolution for everything else.
    static cv::Ptr<cv::dnn::Layer> create(cv::dnn::LayerParams& params);

    // Whether these parameters describe a convolution this layer takes.
    static bool takes(const cv::dnn::LayerParams& params);

    explicit DepthwiseConvolutionLayer(const cv::dnn::LayerParams& params);

    bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int requiredOutputs,
        std::vector<cv::dnn::MatShape>& outputs, std::vector<cv::dnn::MatShape>& internals) const override;
    void forward(cv::InputArrayOfArrays inputs, cv::OutputArrayOfArrays outputs,
        cv::OutputArrayOfArrays internals) override;
    bool setActivation(const cv::Ptr<cv::dnn::ActivationLayer>& layer) override;
    bool tryFuse(cv::Ptr<cv::dnn::Layer>& top) override;
    int64 getFLOPS(const std::vector<cv::dnn::MatShape>& inputs,
        const std::vector<cv::dnn::MatShape>& outputs) const override;

private:
    void convolvePlane(
        const float* src, int height, int width, int channel, float* dst, int outHeight, int outWidth);

    int channels = 0;
    int kernelHeight = 0;
    int kernelWidth = 0;
    int stride = 1;
    int pad = 0;
    std::vector<float> weights; // channels x kernelHeight x kernelWidth
    std::vector<float> bias; // channels
    cv::Ptr<cv::dnn::ActivationLayer> activation;
    std::vector<float> padded; // scratch: one zero-bordered input plane, split by stride phase
    cv::Size paddedFor; // the input plane size the borders of `padded` were laid out for
    std::vector<float> accumulator; // scratch: stride-1 sums over whole padded rows
};

} // namespace fsdk
