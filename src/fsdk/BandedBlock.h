// SPDX-License-Identifier: MIT
// The detector's first layers (strided dense, depthwise, pointwise, strided depthwise) computed in row bands.
#pragma once

#include <memory>
#include <vector>

#include <opencv2/dnn.hpp>

namespace fsdk {

class DenseConvolution;
class DepthwiseConvolution;
class FoldedConvolution;
class PointwiseConvolution;

// The box model opens with a 3x3 dense layer of stride 2 on the colour
// planes, then a 3x3 depthwise layer, a pointwise one that doubles the
// channels and a 3x3 depthwise layer with stride 2, each activated, on
// 120x160 maps of 1.2 and 2.4 MB that overflow the second-level cache: each
// layer read its input from memory and wrote its output back. Computed
// together in bands of a few output rows, the intermediate maps stay in
// scratch of a few hundred kilobytes, and only the block's input is read and
// its output written. The layers' own row kernels do the arithmetic, so
// every value is the one the layers give one by one. Rows two neighbouring
// bands share are moved from one band's scratch to the next, not computed twice.
//
// find() joins the layers to a block (the dense layer only where it comes
// right before); while it is armed, the first layer's pass keeps its input,
// the ones after do nothing and the last one's computes the whole block from
// that input into its output. Nothing else may read the outputs before the
// last in an armed pass (the pass to the detector heads reads only the
// heads), and nothing else runs between the first and the last layer;
// otherwise, and for maps the row kernels do not take, every layer runs on
// its own.
class BandedBlock {
public:
    // The first run of consecutive depthwise, pointwise and strided
    // depthwise layers in net, each followed by an activation, whose
    // intermediate outputs nothing else reads, with the dense layer before it
    // where there is one such; joined to it. Empty when there is none.
    static std::shared_ptr<BandedBlock> find(cv::dnn::Net& net);

    // While armed, the block takes its layers' passes where it can.
    void setArmed(bool on);
    // The layer whose input the block reads.
    const cv::String& firstLayer() const { return firstName; }
    // The layer whose output the block writes.
    const cv::String& lastLayer() const { return lastName; }
    // How many passes the block computed so far.
    int bandedPasses() const { return passes; }

    // From a joined layer's forward: true when the block took this layer's pass.
    bool forward(FoldedConvolution& layer, const cv::Mat& input, cv::Mat& output);

    // Output rows of the last layer per band.
    static constexpr int bandRows = 9;

private:
    BandedBlock(DepthwiseConvolution* first, PointwiseConvolution* middle, DepthwiseConvolution* last);
    // The size of the first depthwise layer's input planes for this block input.
    cv::Size blockInput(const cv::Mat& input) const;
    bool takes(const cv::Mat& input) const;
    // The last layer's output for the first layer's input.
    void compute(const cv::Mat& input, float* output);

    DenseConvolution* entry = nullptr; // a stride-2 layer before, computed in the bands too, if any
    // The layers live as long as the network that holds them and this block.
    DepthwiseConvolution* first;
    PointwiseConvolution* middle;
    DepthwiseConvolution* last;
    cv::String firstName;
    cv::String lastName;
    bool armed = false;
    cv::Mat pending; // the first layer's input in an armed pass, till the last layer's
    int passes = 0;
    std::vector<float> entryRows; // scratch: a band of the entry layer's output, all channels
    std::vector<float> firstRows; // scratch: a band of the first layer's output, all channels
    std::vector<float> middleRows; // scratch: a band of the second layer's output, all channels
    cv::Mat result; // the last layer's output where OpenCV gave it the input's memory
};

} // namespace fsdk
