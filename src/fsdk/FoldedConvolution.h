// SPDX-License-Identifier: MIT
// Base of the engine's own convolution layers for OpenCV DNN, and the factory that picks them.
#pragma once

#include <initializer_list>
#include <memory>
#include <vector>

#include <opencv2/dnn.hpp>
#include <opencv2/dnn/all_layers.hpp>
#include <opencv2/dnn/shape_utils.hpp>

namespace fsdk {

class BandedBlock;

// The engine's networks are mobile designs made of depthwise 3x3 and pointwise
// 1x1 convolutions. OpenCV 4.6 runs the depthwise ones at under 1 GMAC/s on
// small maps and the pointwise ones at 20 to 30, about a third of what one core
// does; together they are nearly all of a frame's time. The layers derived from
// this one take those convolutions when their geometry is plain and hand every
// other convolution back to OpenCV. Like OpenCV's own, they fold a following
// batch normalisation or scale into their weights and apply a following
// activation in place.
class FoldedConvolution : public cv::dnn::Layer {
public:
    // Registers the factory below for the "Convolution" type, once per process.
    // Networks read after this call use it; it changes nothing else.
    static void install();

    // The factory: one of our layers when it takes these parameters, OpenCV's
    // convolution for everything else.
    static cv::Ptr<cv::dnn::Layer> create(cv::dnn::LayerParams& params);

    void forward(cv::InputArrayOfArrays inputs, cv::OutputArrayOfArrays outputs,
        cv::OutputArrayOfArrays internals) override;
    bool setActivation(const cv::Ptr<cv::dnn::ActivationLayer>& layer) override;
    bool tryFuse(cv::Ptr<cv::dnn::Layer>& top) override;
    int64 getFLOPS(const std::vector<cv::dnn::MatShape>& inputs,
        const std::vector<cv::dnn::MatShape>& outputs) const override;

    // Makes this layer one of a block computed in row bands: while the block
    // is armed, it may take this layer's pass (see BandedBlock).
    void joinBlock(std::shared_ptr<BandedBlock> block) { this->block = std::move(block); }
    int inputChannels() const { return inChannels; }
    int outputChannels() const { return outChannels; }
    // Whether an activation was fused into this layer.
    bool activated() const { return !activation.empty(); }
    // Whether convolve leaves forward nothing to do after it: no activation, or one the kernel applies.
    bool activatesAll() const { return activation.empty() || (activationDescribed && activatesInKernel()); }
    // Brings packed weights up to date after a change; forward does it before every pass.
    void prepareWeights();

protected:
    // Takes the weights (outputs x inputs per group x kernel) and the bias from params.
    explicit FoldedConvolution(const cv::dnn::LayerParams& params);

    // What every layer here needs: 4-D float weights, one float bias per output
    // or none, no padding mode, no dilation (unless dilated is true), kernel sizes that agree with the
    // weights.
    static bool plainConvolution(const cv::dnn::LayerParams& params, bool dilated = false);
    static int groupOf(const cv::dnn::LayerParams& params);
    static int strideOf(const cv::dnn::LayerParams& params); // -1 when not the same on both axes
    static int padOf(const cv::dnn::LayerParams& params); // -1 when not the same on every side
    static int dilationOf(const cv::dnn::LayerParams& params); // -1 when not the same on both axes

    // One batch item: input inChannels x height x width, output outChannels x outHeight x outWidth.
    virtual void convolve(
        const float* input, int height, int width, float* output, int outHeight, int outWidth)
        = 0;
    // Called after the weights or the bias changed, before the next convolve.
    virtual void weightsChanged() { }
    // True when convolve itself applies the activation that lows, slopes and
    // highs describe, where they describe it; otherwise forward applies it after.
    virtual bool activatesInKernel() const { return false; }
    // Whether slopes, lows and highs make a plain ReLU of every channel: each
    // slope 0 and no finite bound (max(x, 0), see finishRectified).
    bool rectifiedEverywhere() const;

    int inChannels = 0; // input channels the layer expects
    int outChannels = 0;
    int weightsPerOutput = 0; // input channels per group x kernel height x kernel width
    std::vector<float> weights; // outChannels x weightsPerOutput
    std::vector<float> bias; // outChannels
    // The activation per output channel x: x < 0 ? x * slope : x, then clamped
    // to [low, high]; values that change nothing when there is none.
    std::vector<float> slopes, lows, highs;

private:
    cv::Ptr<cv::dnn::ActivationLayer> activation;
    bool activationDescribed = false; // slopes, lows and highs describe `activation`
    bool weightsPending = true; // weightsChanged is due before the next convolve
    std::shared_ptr<BandedBlock> block; // the block in row bands this layer belongs to, if any
};

} // namespace fsdk
