// SPDX-License-Identifier: MIT
// A depthwise, pointwise, strided depthwise run of layers computed in row bands.
#pragma once

#include <memory>
#include <vector>

#include <opencv2/dnn.hpp>

namespace fsdk {

class DepthwiseConvolution;
class FoldedConvolution;
class PointwiseConvolution;

// The box model's first block runs a 3x3 depthwise layer, a pointwise one
// that doubles the channels and a 3x3 depthwise layer with stride 2, each
// activated, on 120x160 maps of 1.2 and 2.4 MB that overflow the
// second-level cache: each layer read its input from memory and wrote its
// output back. Computed together in bands of a few output rows, the two
// intermediate maps stay in scratch of a few hundred kilobytes, and only the
// block's input is read and its output written. The layers' own row kernels
// do the arithmetic, so every value is the one the layers give one by one.
//
// find() joins the three layers to a block; while it is armed, the first
// layer's pass keeps its input, the second's does nothing and the third's
// computes the whole block from that input into its output. Nothing else may
// read the first two layers' outputs in an armed pass (the pass to the
// detector heads reads only the heads), and nothing else runs between the
// first and the last layer; otherwise, and for maps the row kernels do not
// take, every layer runs on its own.
class BandedBlock {
public:
    // The first such run of consecutive layers in net, each followed by an
    // activation, whose intermediate outputs nothing else reads; joined to
    // it. Empty when there is none.
    static std::shared_ptr<BandedBlock> find(cv::dnn::Net& net);

    // While armed, the block takes its layers' passes where it can.
    void setArmed(bool on);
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
    bool takes(const cv::Mat& input) const;
    // The last layer's output for the first layer's input.
    void compute(const cv::Mat& input, float* output);

    DepthwiseConvolution* first; // the layers live as long as the network that holds them and this block
    PointwiseConvolution* middle;
    DepthwiseConvolution* last;
    cv::String lastName;
    bool armed = false;
    cv::Mat pending; // the first layer's input in an armed pass, till the last layer's
    int passes = 0;
    std::vector<float> firstRows; // scratch: a band of the first layer's output, all channels
    std::vector<float> middleRows; // scratch: a band of the second layer's output, all channels
    cv::Mat result; // the last layer's output where OpenCV gave it the input's memory
};

} // namespace fsdk
