// SPDX-License-Identifier: MIT
// The engine's layers read the matrices a network hands them in place, and still take any other kind of
// array.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/dnn/all_layers.hpp>
#include <opencv2/dnn/shape_utils.hpp>

#include "ChannelMean.h"
#include "FoldedConvolution.h"
#include "LayerArrays.h"
#include "ResidualSum.h"
#include "layer_runner.h"

namespace {

using cv::dnn::Layer;
using cv::dnn::LayerParams;

cv::Mat randomMat(const std::vector<int>& shape, cv::RNG& rng)
{
    cv::Mat m(shape, CV_32F);
    rng.fill(m, cv::RNG::UNIFORM, -2.0, 2.0);
    return m;
}

LayerParams convolution(int inChannels, int outChannels, int kernel, int group, cv::RNG& rng)
{
    LayerParams params;
    params.type = "Convolution";
    params.blobs = { randomMat({ outChannels, inChannels / group, kernel, kernel }, rng),
        randomMat({ outChannels }, rng) };
    params.set("num_output", outChannels);
    params.set("group", group);
    params.set("kernel_size", kernel);
    params.set("pad", kernel / 2);
    return params;
}

TEST(LayerArraysTest, NetworkVectorsAreUsedInPlace)
{
    cv::RNG rng(3);
    std::vector<cv::Mat> mats = { randomMat({ 1, 2, 3, 4 }, rng), randomMat({ 1, 2 }, rng) };
    std::vector<cv::Mat> copy;
    const std::vector<cv::Mat>& in = fsdk::inputMats(cv::_InputArray(mats), copy);
    std::vector<cv::Mat>& out = fsdk::outputMats(cv::_OutputArray(mats), copy);
    EXPECT_EQ(&in, &mats);
    EXPECT_EQ(&out, &mats);
    EXPECT_TRUE(copy.empty());

    // Another kind of array is copied: headers only, the data stays shared.
    std::array<cv::Mat, 2> fixed = { mats[0], mats[1] };
    const std::vector<cv::Mat>& copied = fsdk::outputMats(cv::_OutputArray(fixed), copy);
    EXPECT_EQ(&copied, &copy);
    ASSERT_EQ(copied.size(), 2u);
    EXPECT_EQ(copied[0].data, mats[0].data);
    EXPECT_EQ(copied[1].size, mats[1].size);
}

// One forward pass with the inputs and outputs as std::array, which the
// layers must copy out of the argument rather than read in place.
template <size_t Inputs> cv::Mat runOnArrays(const cv::Ptr<Layer>& layer, const std::vector<cv::Mat>& inputs)
{
    std::vector<cv::dnn::MatShape> inShapes, outShapes, internalShapes;
    std::array<cv::Mat, Inputs> in;
    for (size_t i = 0; i < Inputs; ++i) {
        in[i] = inputs.at(i);
        inShapes.push_back(cv::dnn::shape(in[i]));
    }
    layer->getMemoryShapes(inShapes, 1, outShapes, internalShapes);
    std::array<cv::Mat, 1> out = { cv::Mat(outShapes.at(0), CV_32F, cv::Scalar(123.f)) };
    std::vector<cv::Mat> internals;
    layer->finalize(in, out);
    layer->forward(in, out, internals);
    return out[0];
}

TEST(LayerArraysTest, LayersGiveTheSameOnEveryKindOfArray)
{
    cv::RNG rng(11);
    LayerParams sum;
    sum.type = "Eltwise";
    sum.set("operation", cv::String("sum"));
    LayerParams mean;
    mean.type = "Pooling";
    mean.set("pool", cv::String("ave"));
    mean.set("global_pooling", true);
    struct Case {
        std::string name;
        cv::Ptr<Layer> layer;
        std::vector<cv::Mat> inputs;
    };
    LayerParams depthwise = convolution(8, 8, 3, 8, rng);
    LayerParams pointwise = convolution(16, 24, 1, 1, rng);
    LayerParams dense = convolution(3, 16, 3, 1, rng);
    const Case cases[] = {
        { "depthwise", fsdk::FoldedConvolution::create(depthwise), { randomMat({ 1, 8, 9, 9 }, rng) } },
        { "pointwise", fsdk::FoldedConvolution::create(pointwise), { randomMat({ 2, 16, 8, 8 }, rng) } },
        { "dense", fsdk::FoldedConvolution::create(dense), { randomMat({ 1, 3, 12, 20 }, rng) } },
        { "residual sum", fsdk::ResidualSum::create(sum),
            { randomMat({ 1, 32, 16, 16 }, rng), randomMat({ 1, 32, 16, 16 }, rng) } },
        { "channel mean", fsdk::ChannelMean::create(mean), { randomMat({ 1, 64, 4, 4 }, rng) } },
    };
    for (const Case& c : cases) {
        const cv::Mat inPlace = runLayer(c.layer, c.inputs);
        const cv::Mat copied
            = c.inputs.size() == 1 ? runOnArrays<1>(c.layer, c.inputs) : runOnArrays<2>(c.layer, c.inputs);
        ASSERT_EQ(cv::dnn::shape(copied), cv::dnn::shape(inPlace)) << c.name;
        EXPECT_EQ(cv::norm(copied, inPlace, cv::NORM_INF), 0.0) << c.name;
    }
}

} // namespace
