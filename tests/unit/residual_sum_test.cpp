// SPDX-License-Identifier: MIT
// The engine's residual sum layer against OpenCV's element-wise layer on the same inputs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/dnn/all_layers.hpp>
#include <opencv2/dnn/shape_utils.hpp>

#include "ResidualSum.h"
#include "layer_runner.h"

namespace {

using cv::dnn::Layer;
using cv::dnn::LayerParams;

// Makes count blobs of the given shape, each filled with uniform floats in [-2, 2). Every call
// draws from the shared generator, so each case's inputs depend on the draws made before it.
std::vector<cv::Mat> randomInputs(const std::vector<int>& shape, int count, cv::RNG& rng)
{
    std::vector<cv::Mat> inputs;
    for (int i = 0; i < count; ++i) {
        inputs.emplace_back(shape, CV_32F);
        rng.fill(inputs.back(), cv::RNG::UNIFORM, -2.0, 2.0);
    }
    return inputs;
}

// Empty or unknown names give a null pointer, which the test reads as "no activation". For "prelu"
// there is one slope per channel, drawn in [0, 0.5).
cv::Ptr<cv::dnn::ActivationLayer> activationFor(const std::string& kind, int channels, cv::RNG& rng)
{
    LayerParams params;
    if (kind == "relu")
        return cv::dnn::ReLULayer::create(params);
    if (kind == "prelu") {
        cv::Mat slopes(1, channels, CV_32F);
        rng.fill(slopes, cv::RNG::UNIFORM, 0.0, 0.5);
        params.blobs = { slopes };
        // The PReLU factory returns a different pointer type, so it is cast to the ActivationLayer
        // type that the other branches return.
        return cv::dnn::ChannelsPReLULayer::create(params).dynamicCast<cv::dnn::ActivationLayer>();
    }
    if (kind == "sigmoid")
        return cv::dnn::SigmoidLayer::create(params);
    return nullptr;
}

// dynamicCast yields an empty Ptr when the object is not a fsdk::ResidualSum, so this is true only
// when create kept the layer for the engine.
bool isOurs(const cv::Ptr<Layer>& layer)
{
    return !layer.dynamicCast<fsdk::ResidualSum>().empty();
}

TEST(ResidualSumTest, PlainSumsEqualOpenCVsBitForBit)
{
    struct Case {
        const char* name;
        std::vector<int> shape;
        int inputs;
        const char* activation;
    };
    const Case cases[] = {
        { "a landmark block's sum", { 1, 32, 16, 16 }, 2, "" },
        { "a detector block's sum with ReLU", { 1, 64, 30, 40 }, 2, "relu" },
        { "odd sizes, three inputs", { 1, 5, 7, 3 }, 3, "" },
        { "two batch items, per-channel PReLU", { 2, 6, 5, 9 }, 2, "prelu" },
        { "a sigmoid after the sum", { 1, 3, 4, 4 }, 2, "sigmoid" },
        { "fewer values than a register", { 1, 1, 1, 7 }, 2, "" },
        { "a flat vector", { 1, 136 }, 2, "relu" },
    };
    // A fixed seed makes the inputs and PReLU slopes the same on every run, so a failure can be
    // repeated.
    cv::RNG rng(17);
    for (const Case& c : cases) {
        LayerParams params;
        params.type = "Eltwise";
        params.name = c.name;
        params.set("operation", cv::String("sum"));
        const std::vector<cv::Mat> inputs = randomInputs(c.shape, c.inputs, rng);
        const cv::Ptr<Layer> ours = fsdk::ResidualSum::create(params);
        ASSERT_TRUE(isOurs(ours)) << c.name;
        const cv::Ptr<Layer> reference = cv::dnn::EltwiseLayer::create(params);
        // Both layers get the same activation object, so the PReLU slopes they apply are
        // identical; c.shape[1] is the channel count, e.g. 6 slopes for { 2, 6, 5, 9 }.
        if (const auto activation = activationFor(c.activation, c.shape[1], rng)) {
            ASSERT_TRUE(ours->setActivation(activation)) << c.name;
            ASSERT_TRUE(reference->setActivation(activation)) << c.name;
        }
        const cv::Mat expected = runLayer(reference, inputs);
        const cv::Mat actual = runLayer(ours, inputs);
        // Shapes are checked first with ASSERT, which ends the test, because cv::norm of two Mats
        // needs matching sizes.
        ASSERT_EQ(cv::dnn::shape(actual), cv::dnn::shape(expected)) << c.name;
        // The largest absolute difference must be exactly zero: bit-for-bit equality, with no
        // tolerance.
        EXPECT_EQ(cv::norm(actual, expected, cv::NORM_INF), 0.0) << c.name;
    }
}

TEST(ResidualSumTest, OtherElementWiseLayersStayWithOpenCV)
{
    cv::RNG rng(19);
    const auto withOperation = [](const char* operation) {
        LayerParams params;
        params.type = "Eltwise";
        params.set("operation", cv::String(operation));
        return params;
    };
    LayerParams product = withOperation("prod");
    LayerParams maximum = withOperation("max");
    LayerParams weighted = withOperation("sum");
    // One coefficient per input, so this matches the two inputs that randomInputs makes below.
    const float coefficients[] = { 0.5f, 2.f };
    weighted.set("coeff", cv::dnn::DictValue::arrayReal(coefficients, 2));
    LayerParams widest = withOperation("sum");
    widest.set("output_channels_mode", cv::String("input_0_truncate"));
    // Each of these parameter sets asks for something other than a plain sum: a product, a
    // maximum, per-input weights, or a channel mode.
    for (LayerParams* params : { &product, &maximum, &weighted, &widest }) {
        const cv::Ptr<Layer> layer = fsdk::ResidualSum::create(*params);
        // The message shows only the operation, so a failure of the weighted case and of the
        // widest case both print "sum".
        EXPECT_FALSE(isOurs(layer)) << params->get<cv::String>("operation");
        // And they compute what OpenCV's layer computes.
        const std::vector<cv::Mat> inputs = randomInputs({ 1, 4, 3, 5 }, 2, rng);
        EXPECT_EQ(cv::norm(runLayer(layer, inputs), runLayer(cv::dnn::EltwiseLayer::create(*params), inputs),
                      cv::NORM_INF),
            0.0);
    }
}

} // namespace
