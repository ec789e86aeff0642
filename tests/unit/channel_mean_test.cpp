// SPDX-License-Identifier: MIT
// The engine's channel mean layer against OpenCV's pooling layer on the same inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/dnn/all_layers.hpp>
#include <opencv2/dnn/shape_utils.hpp>

#include "ChannelMean.h"
#include "layer_runner.h"

namespace {

using cv::dnn::Layer;
using cv::dnn::LayerParams;

// Builds one parameter set that feeds both the engine's factory and OpenCV's, so both layers see
// the same request. With global set, it asks for pooling over the whole map. Otherwise it asks for
// a 2×2 window with stride 2, which a global channel mean cannot serve.
LayerParams pooling(const char* pool, bool global)
{
    LayerParams params;
    params.type = "Pooling";
    params.set("pool", cv::String(pool));
    if (global)
        params.set("global_pooling", true);
    else {
        params.set("kernel_size", 2);
        params.set("stride", 2);
    }
    return params;
}

// dynamicCast yields an empty pointer for every layer that is not the engine's ChannelMean. So
// this is true only when the factory kept the request for itself rather than returning some other
// layer.
bool isOurs(const cv::Ptr<Layer>& layer)
{
    return !layer.dynamicCast<fsdk::ChannelMean>().empty();
}

TEST(ChannelMeanTest, GlobalAveragesMatchOpenCVs)
{
    // Offsets keep the sums far from zero, where the order of the additions would show most.
    struct Case {
        const char* name;
        std::vector<int> shape;
        double offset;
    };
    const Case cases[] = {
        { "the liveness network's first block", { 1, 64, 32, 32 }, 0.0 },
        { "a map smaller than the partial sums", { 1, 128, 5, 5 }, 3.0 },
        { "odd sizes past whole runs of partial sums", { 2, 3, 7, 9 }, -1.0 },
        { "one value per channel", { 1, 6, 1, 1 }, 0.5 },
        { "one wide row", { 1, 2, 1, 67 }, 10.0 },
    };
    // A fixed seed gives every run the same inputs, so a failure can be reproduced.
    cv::RNG rng(23);
    for (const Case& c : cases) {
        cv::Mat input(c.shape, CV_32F);
        // The values span offset ±2, e.g. offset 10.0 gives values in 8..12, so every sum in that
        // case stays well away from zero.
        rng.fill(input, cv::RNG::UNIFORM, c.offset - 2.0, c.offset + 2.0);
        LayerParams params = pooling("AVE", true);
        const cv::Ptr<Layer> ours = fsdk::ChannelMean::create(params);
        ASSERT_TRUE(isOurs(ours)) << c.name;
        const cv::Mat expected = runLayer(cv::dnn::PoolingLayer::create(params), input);
        const cv::Mat actual = runLayer(ours, input);
        // The shapes must agree before both buffers are indexed up to expected.total().
        ASSERT_EQ(cv::dnn::shape(actual), cv::dnn::shape(expected)) << c.name;
        // total(2) multiplies the dimensions from axis 2 on: the number of terms averaged per
        // channel, e.g. 32·32 = 1024 for the first case and 1·67 = 67 for the wide row.
        const double size = static_cast<double>(input.total(2));
        // Worked tolerance for the wide row with a mean near 10: (10 + 10 + 2) · 67 · 1.2e-7 ≈
        // 1.8e-4. The 1.2e-7 factor is just above float's machine epsilon.
        for (size_t i = 0; i < expected.total(); ++i) {
            const float e = expected.ptr<float>()[i];
            // A float sum of n terms in another order: within n ulps of the mean's magnitude plus the terms'.
            EXPECT_NEAR(actual.ptr<float>()[i], e, (std::abs(e) + std::abs(c.offset) + 2.0) * size * 1.2e-7)
                << c.name << " at " << i;
        }
    }
}

// Global max, windowed average and average over chosen axes must each come back as a layer other
// than ChannelMean. The first two must also equal OpenCV's output exactly, since the infinity norm
// of the difference must be zero.
TEST(ChannelMeanTest, OtherPoolingStaysWithOpenCV)
{
    cv::RNG rng(29);
    cv::Mat input({ 1, 4, 6, 8 }, CV_32F);
    rng.fill(input, cv::RNG::UNIFORM, -2.0, 2.0);
    LayerParams globalMax = pooling("MAX", true);
    LayerParams windowAverage = pooling("AVE", false);
    LayerParams axesAverage = pooling("AVE", true);
    const int axes[] = { 2 };
    // Limiting the average to axis 2 makes this a non-global request, even though global_pooling
    // is set.
    axesAverage.set("axes", cv::dnn::DictValue::arrayInt(axes, 1));
    for (LayerParams* params : { &globalMax, &windowAverage, &axesAverage }) {
        const cv::Ptr<Layer> layer = fsdk::ChannelMean::create(*params);
        // The failure message prints the pool name, so the window and axes cases both show "AVE".
        EXPECT_FALSE(isOurs(layer)) << params->get<cv::String>("pool");
    }
    // The axes case is left out here: for it only the layer type is checked.
    for (LayerParams* params : { &globalMax, &windowAverage }) {
        EXPECT_EQ(cv::norm(runLayer(fsdk::ChannelMean::create(*params), input),
                      runLayer(cv::dnn::PoolingLayer::create(*params), input), cv::NORM_INF),
            0.0);
    }
}

} // namespace
