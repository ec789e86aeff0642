// SPDX-License-Identifier: MIT
// The engine's own convolution layers against OpenCV's convolution on the same weights and input.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "CpuFeatures.h"
#include "DepthwiseConvolution.h"
#include "FoldedConvolution.h"
#include "NetworkBlob.h"
#include "NetworkInputTap.h"
#include "Networks.h"
#include "PointwiseConvolution.h"
#include "face_fixture.h"
#include "layer_runner.h"

namespace {

using cv::dnn::Layer;
using cv::dnn::LayerParams;

// One convolution to test. Cases where group equals the channel count are depthwise, kernel 1 with
// group 1 is pointwise, and any other group-1 case is dense. dilation defaults to 1, so cases that
// list eleven values are undilated.
struct ConvCase {
    const char* name;
    int inChannels, outChannels, kernel, group, stride, pad, height, width;
    bool bias;
    int batch;
    int dilation = 1;
};

// Turns a vector into the integer-array value that LayerParams uses for kernel_size, stride, pad
// and dilation.
cv::dnn::DictValue ints(std::vector<int> values)
{
    return cv::dnn::DictValue::arrayInt(values.data(), static_cast<int>(values.size()));
}

// Parameters as OpenCV's ONNX reader gives them for a Conv node.
LayerParams convParams(const ConvCase& c, cv::RNG& rng)
{
    // Weights have the shape out × in/group × k × k, so each depthwise filter sees a single input
    // channel. The bias, when present, is the second blob, and bias_term must agree with it.
    LayerParams params;
    params.type = "Convolution";
    params.name = c.name;
    cv::Mat weights({ c.outChannels, c.inChannels / c.group, c.kernel, c.kernel }, CV_32F);
    // Everything is drawn from the caller's generator, in the order weights, bias, then input. A
    // fixed seed therefore fixes every case's data, as long as the case list and its order stay
    // the same.
    rng.fill(weights, cv::RNG::UNIFORM, -1.0, 1.0);
    params.blobs.push_back(weights);
    if (c.bias) {
        cv::Mat bias({ c.outChannels }, CV_32F);
        rng.fill(bias, cv::RNG::UNIFORM, -1.0, 1.0);
        params.blobs.push_back(bias);
    }
    params.set("num_output", c.outChannels);
    params.set("group", c.group);
    params.set("bias_term", c.bias);
    params.set("kernel_size", ints({ c.kernel, c.kernel }));
    params.set("stride", ints({ c.stride, c.stride }));
    // Four equal pads. Other tests change this to uneven values to check that the engine refuses
    // such layers.
    params.set("pad", ints({ c.pad, c.pad, c.pad, c.pad }));
    params.set("dilation", ints({ c.dilation, c.dilation }));
    return params;
}

cv::Mat randomInput(const ConvCase& c, cv::RNG& rng)
{
    // An NCHW tensor with values in [-2, 2), so both signs reach the activations.
    cv::Mat input({ c.batch, c.inChannels, c.height, c.width }, CV_32F);
    rng.fill(input, cv::RNG::UNIFORM, -2.0, 2.0);
    return input;
}

// Float sums in another order: equal to a few units in the last place of the largest value.
void expectClose(const cv::Mat& actual, const cv::Mat& expected, const std::string& what)
{
    // A shape mismatch stops the check before the norms, which would fail on different sizes.
    ASSERT_EQ(cv::dnn::shape(actual), cv::dnn::shape(expected)) << what;
    // The bound is relative to the largest expected magnitude plus one. For example, a largest
    // value of 40 allows an error of 4.1e-4. The plus one keeps the bound above zero when the
    // expected output is all zeros.
    const double scale = cv::norm(expected, cv::NORM_INF) + 1.0;
    EXPECT_LE(cv::norm(actual, expected, cv::NORM_INF), 1e-5 * scale) << what;
}

// One network input seen while the extractor ran: the model's file name and the tensor it was fed.
struct RecordedInput {
    std::string model;
    cv::Mat blob;
};

// Cleared, filled and read inside a single test.
std::vector<RecordedInput> recordedInputs; // filled on the test's own thread only

void recordInput(const char* model, const cv::Mat& blob)
{
    // Cloned so the stored tensor owns its data, whatever later happens to the caller's buffer.
    recordedInputs.push_back({ model, blob.clone() });
}

// Every output of a network, in the order of its unconnected output layers.
std::vector<cv::Mat> forwardAll(cv::dnn::Net& net, const cv::Mat& input)
{
    // Results come back in the order of getUnconnectedOutLayersNames, so two nets built from the
    // same model line up output by output.
    net.setInput(input);
    std::vector<cv::Mat> outputs;
    net.forward(outputs, net.getUnconnectedOutLayersNames());
    for (cv::Mat& output : outputs)
        output = output.clone();
    return outputs;
}

// The factory returns either the engine's FoldedConvolution or another layer; the cast is empty in
// the second case.
bool isOurs(const cv::Ptr<Layer>& layer)
{
    return !layer.dynamicCast<fsdk::FoldedConvolution>().empty();
}

// Each case builds the engine's layer and OpenCV's own layer from the same parameters and compares
// their outputs.
TEST(NetworkLayersTest, ConvolutionsTheyTakeMatchOpenCV)
{
    // name, in, out, kernel, group, stride, pad, height, width, bias, batch
    const ConvCase cases[] = {
        { "depthwise narrow rows", 16, 16, 3, 16, 1, 1, 14, 14, true, 1 },
        { "depthwise wide odd rows", 8, 8, 3, 8, 1, 1, 40, 37, true, 1 },
        { "depthwise stride 2 odd height", 8, 8, 3, 8, 2, 1, 15, 20, true, 1 },
        { "depthwise stride 2 wide odd width", 4, 4, 3, 4, 2, 1, 64, 65, true, 2 },
        { "depthwise no padding no bias", 4, 4, 3, 4, 1, 0, 9, 9, false, 1 },
        { "depthwise 5x5 stride 2", 6, 6, 5, 6, 2, 2, 11, 13, true, 1 },
        { "depthwise 4x4 inside the plane", 3, 3, 4, 3, 1, 0, 6, 7, true, 1 },
        { "depthwise global 7x7", 32, 32, 7, 32, 1, 0, 7, 7, true, 2 },
        { "depthwise global 4x4, a last block of four planes", 20, 20, 4, 20, 1, 0, 4, 4, true, 1 },
        { "depthwise one row, one register wide", 5, 5, 3, 5, 1, 1, 1, 16, true, 1 },
        { "depthwise one column", 5, 5, 3, 5, 1, 1, 9, 1, true, 1 },
        { "depthwise past one register by one", 3, 3, 3, 3, 1, 1, 5, 17, true, 1 },
        { "depthwise stride 2, 32 columns in", 3, 3, 3, 3, 2, 1, 6, 32, true, 1 },
        { "depthwise stride 2, 33 columns in", 3, 3, 3, 3, 2, 1, 7, 33, true, 1 },
        { "depthwise stride 2 on a 2x2 plane", 6, 6, 3, 6, 2, 1, 2, 2, true, 1 },
        { "depthwise stride 2 on one pixel", 4, 4, 3, 4, 2, 1, 1, 1, true, 1 },
        { "depthwise 4-wide planes of one register", 8, 8, 3, 8, 1, 1, 4, 4, true, 2 },
        { "depthwise 8-wide planes, last register part full", 5, 5, 3, 5, 1, 1, 7, 8, true, 1 },
        { "depthwise stride 2 on 8-wide planes, odd height", 6, 6, 3, 6, 2, 1, 9, 8, true, 2 },
        { "depthwise stride 2 on 16-wide planes, odd output rows", 4, 4, 3, 4, 2, 1, 5, 16, true, 1 },
        { "depthwise stride 2 on 32-wide planes, odd height", 3, 3, 3, 3, 2, 1, 5, 32, true, 2 },
        { "depthwise 8x8 planes, odd channel count", 7, 7, 3, 7, 1, 1, 8, 8, true, 1 },
        { "depthwise 4-wide planes, rows carried across registers", 5, 5, 3, 5, 1, 1, 9, 4, true, 2 },
        { "depthwise 8-wide planes, rows carried across registers", 3, 3, 3, 3, 1, 1, 11, 8, true, 1 },
        { "depthwise 6-wide planes", 5, 5, 3, 5, 1, 1, 8, 6, true, 1 },
        { "depthwise 16x16 planes, odd channel count", 9, 9, 3, 9, 1, 1, 16, 16, true, 1 },
        { "depthwise 16-wide planes of two rows", 3, 3, 3, 3, 1, 1, 2, 16, true, 2 },
        { "depthwise 15-wide planes", 4, 4, 3, 4, 1, 1, 6, 15, true, 1 },
        { "depthwise stride 2 on 8x8 planes, odd channel count", 7, 7, 3, 7, 2, 1, 8, 8, true, 1 },
        { "depthwise stride 2 on 8-wide planes, rows carried across registers", 5, 5, 3, 5, 2, 1, 19, 8, true,
            2 },
        { "depthwise stride 2 on 16x16 planes, odd channel count", 9, 9, 3, 9, 2, 1, 16, 16, true, 1 },
        { "depthwise stride 2 on 16-wide planes, rows carried across registers", 3, 3, 3, 3, 2, 1, 11, 16,
            true, 2 },
        { "depthwise stride 2 on 9-wide planes", 5, 5, 3, 5, 2, 1, 8, 9, true, 1 },
        { "depthwise stride 2 on 15-wide planes", 5, 5, 3, 5, 2, 1, 16, 15, true, 1 },
        { "pointwise partial blocks", 12, 25, 1, 1, 1, 0, 7, 7, true, 1 },
        { "pointwise few inputs", 3, 64, 1, 1, 1, 0, 16, 16, false, 1 },
        { "pointwise wide", 128, 512, 1, 1, 1, 0, 14, 14, true, 2 },
        { "pointwise one position", 100, 40, 1, 1, 1, 0, 1, 1, true, 2 },
        { "pointwise plane shorter than a register", 64, 8, 1, 1, 1, 0, 3, 5, true, 2 },
        { "pointwise last strip past one register", 20, 6, 1, 1, 1, 0, 7, 7, false, 2 },
        { "pointwise full blocks and a half block", 16, 78, 1, 1, 1, 0, 8, 4, true, 1 },
        { "pointwise on a map of one register", 64, 30, 1, 1, 1, 0, 4, 4, true, 2 },
        { "pointwise last strip of one register", 9, 14, 1, 1, 1, 0, 8, 6, false, 1 },
        { "pointwise on a map of a page, read in place", 16, 10, 1, 1, 1, 0, 32, 32, true, 1 },
        { "pointwise on a map past a page, copied strip by strip", 24, 20, 1, 1, 1, 0, 30, 40, true, 1 },
        { "dense first layer, stride 2", 3, 16, 3, 1, 2, 1, 24, 33, true, 2 },
        { "dense 3x3 few channels", 8, 12, 3, 1, 1, 1, 30, 40, false, 1 },
        { "dense stride 2, output rows of whole strips", 3, 16, 3, 1, 2, 1, 10, 64, true, 2 },
        { "dense stride 2, odd input width, rows of whole strips", 3, 16, 3, 1, 2, 1, 9, 63, true, 1 },
        { "dense 3x3, output rows of two strips", 5, 12, 3, 1, 1, 1, 6, 64, false, 1 },
        { "dense dilated, output rows of whole strips", 4, 8, 3, 1, 1, 2, 5, 32, true, 1, 2 },
        { "dense dilated 3x3", 16, 16, 3, 1, 1, 3, 30, 40, true, 1, 3 },
        { "dense 3x3 on a tiny map", 256, 6, 3, 1, 1, 1, 4, 5, true, 1 },
        { "dense 5x5 no padding", 4, 20, 5, 1, 1, 0, 9, 11, true, 1 },
        { "dense dilated 5, padding as far as the taps", 8, 16, 3, 1, 1, 5, 30, 40, true, 2, 5 },
        { "dense 3x3 on one pixel", 16, 13, 3, 1, 1, 1, 1, 1, true, 2 },
        { "dense 2x2, a last block of one output", 5, 25, 2, 1, 1, 0, 7, 31, true, 1 },
        { "dense 3x3, 12 outputs on a tiny map", 256, 12, 3, 1, 1, 1, 4, 5, false, 1 },
        { "dense stride 2, no padding, odd width", 3, 16, 3, 1, 2, 0, 9, 35, true, 1 },
        { "dense 5x5 stride 2, padding 2, two blocks and a half", 4, 30, 5, 1, 2, 2, 13, 70, false, 2 },
        { "dense dilated 3x3, stride 2", 5, 12, 3, 1, 2, 2, 11, 40, true, 1, 2 },
        { "dense 2x2 stride 2, one output row of one column", 6, 7, 2, 1, 2, 0, 2, 3, true, 1 },
        { "dense stride 2 on one pixel", 3, 16, 3, 1, 2, 1, 1, 1, true, 1 },
        { "pointwise with stride 2", 4, 8, 1, 1, 2, 0, 8, 9, true, 1 },
    };
    // Seed 7 makes every run draw the same weights and inputs.
    cv::RNG rng(7);
    for (const ConvCase& c : cases) {
        LayerParams params = convParams(c, rng);
        const cv::Mat input = randomInput(c, rng);
        // The factory may decline a case and return OpenCV's layer. The comparison still runs
        // then, but it only checks OpenCV against itself.
        const cv::Ptr<Layer> ours = fsdk::FoldedConvolution::create(params);
        const bool depthwise = c.group > 1;
        // Depthwise cases are always taken. Group-1 cases (pointwise and dense) are taken only
        // when PointwiseConvolution::available(), which the CPU features test ties to AVX-512.
        EXPECT_EQ(isOurs(ours), depthwise || fsdk::PointwiseConvolution::available()) << c.name;
        const cv::Ptr<Layer> reference = cv::dnn::ConvolutionLayer::create(params);
        const cv::Mat expected = runLayer(reference, input);
        expectClose(runLayer(ours, input), expected, c.name);
        // A second run on the same layer object catches state or scratch memory left wrong by the
        // first run.
        expectClose(runLayer(ours, input), expected, std::string(c.name) + ", second pass on reused scratch");
    }
}

TEST(NetworkLayersTest, FoldedScaleAndActivationMatchTheLayersTheyReplace)
{
    const ConvCase cases[] = {
        { "depthwise", 8, 8, 3, 8, 1, 1, 10, 12, true, 1 },
        { "pointwise", 16, 20, 1, 1, 1, 0, 9, 9, false, 1 },
        { "pointwise on one position", 40, 20, 1, 1, 1, 0, 1, 1, true, 1 },
        { "dense", 3, 10, 3, 1, 2, 1, 11, 13, true, 1 },
    };
    cv::RNG rng(11);
    for (const ConvCase& c : cases) {
        // Without the pointwise kernels the factory returns OpenCV's layer for group-1 cases, so
        // the isOurs assertion would fail; those cases are skipped.
        if (c.group == 1 && !fsdk::PointwiseConvolution::available())
            continue;
        LayerParams params = convParams(c, rng);
        const cv::Mat input = randomInput(c, rng);
        const int n = c.outChannels;

        // Batch normalisation as the ONNX reader builds it, then a per-channel PReLU.
        cv::Mat mean(1, n, CV_32F), variance(1, n, CV_32F), gamma(1, n, CV_32F), beta(1, n, CV_32F),
            slopes(1, n, CV_32F);
        rng.fill(mean, cv::RNG::UNIFORM, -1.0, 1.0);
        // Variances in [0.5, 2) keep the normalisation's divisor away from zero, so the folded
        // scale stays moderate.
        rng.fill(variance, cv::RNG::UNIFORM, 0.5, 2.0);
        rng.fill(gamma, cv::RNG::UNIFORM, 0.5, 1.5);
        rng.fill(beta, cv::RNG::UNIFORM, -1.0, 1.0);
        rng.fill(slopes, cv::RNG::UNIFORM, 0.0, 0.5);
        LayerParams bnParams;
        bnParams.type = "BatchNorm";
        // The blob order is mean, variance, gamma, beta; has_weight and has_bias say that gamma
        // and beta are present.
        bnParams.blobs = { mean, variance, gamma, beta };
        bnParams.set("has_weight", true);
        bnParams.set("has_bias", true);
        bnParams.set("eps", 1e-5f);
        cv::Ptr<Layer> batchNorm = cv::dnn::BatchNormLayer::create(bnParams);
        LayerParams preluParams;
        preluParams.type = "PReLU";
        preluParams.blobs = { slopes };
        // One slope per output channel, cast to ActivationLayer because that is the type
        // setActivation takes.
        const cv::Ptr<cv::dnn::ActivationLayer> prelu
            = cv::dnn::ChannelsPReLULayer::create(preluParams).dynamicCast<cv::dnn::ActivationLayer>();

        // The reference runs the three layers one after the other; running the
        // batch normalisation also prepares its scale and shift, as a network does
        // before it fuses layers.
        const cv::Mat convolved = runLayer(cv::dnn::ConvolutionLayer::create(params), input);
        // The reference is prelu(batchNorm(conv(input))), computed by three separate layers.
        const cv::Mat expected = runLayer(prelu, runLayer(batchNorm, convolved));

        const cv::Ptr<Layer> ours = fsdk::FoldedConvolution::create(params);
        ASSERT_TRUE(isOurs(ours)) << c.name;
        // The batch normalisation must fold in before the activation is attached.
        ASSERT_TRUE(ours->tryFuse(batchNorm)) << c.name;
        ASSERT_TRUE(ours->setActivation(prelu)) << c.name;
        // Once an activation is set, a second fold is refused, because a scale after a
        // nonlinearity cannot move into the weights.
        EXPECT_FALSE(ours->tryFuse(batchNorm)) << c.name << ": a scale after the activation cannot fold";
        expectClose(runLayer(ours, input), expected, c.name);

        LayerParams sigmoidParams;
        sigmoidParams.type = "Sigmoid";
        // A fresh layer refuses an activation it does not know, so a network keeps that activation
        // as a separate layer.
        EXPECT_FALSE(fsdk::FoldedConvolution::create(params)->setActivation(
            cv::dnn::SigmoidLayer::create(sigmoidParams)))
            << c.name << ": an activation it does not know stays a layer of its own";
    }
}

TEST(NetworkLayersTest, ActivationsTheKernelsApplyMatchOpenCVs)
{
    // Plane widths of 4, 8, 16 and 32, stride 2, global and wide cases, so every depthwise kernel
    // path is checked against each activation.
    const ConvCase cases[] = {
        { "depthwise", 8, 8, 3, 8, 2, 1, 17, 40, true, 1 },
        { "depthwise on 8-wide planes", 8, 8, 3, 8, 1, 1, 8, 8, true, 1 },
        { "depthwise on 4-wide planes", 8, 8, 3, 8, 1, 1, 4, 4, true, 1 },
        { "depthwise on 16-wide planes", 8, 8, 3, 8, 1, 1, 6, 16, true, 1 },
        { "depthwise stride 2 on 16-wide planes", 8, 8, 3, 8, 2, 1, 16, 16, true, 1 },
        { "depthwise stride 2 on 8-wide planes", 8, 8, 3, 8, 2, 1, 8, 8, true, 1 },
        { "depthwise stride 2 on 32-wide planes", 8, 8, 3, 8, 2, 1, 12, 32, true, 1 },
        { "depthwise on wide planes, four rows at a time", 8, 8, 3, 8, 1, 1, 9, 40, true, 1 },
        { "depthwise global", 8, 8, 7, 8, 1, 0, 7, 7, true, 1 },
        { "pointwise", 16, 20, 1, 1, 1, 0, 9, 9, true, 1 },
        { "pointwise on a map of one register", 24, 30, 1, 1, 1, 0, 4, 4, true, 1 },
        { "pointwise on a map past a page, copied strip by strip", 16, 14, 1, 1, 1, 0, 30, 40, true, 1 },
        { "pointwise on one position", 40, 20, 1, 1, 1, 0, 1, 1, true, 1 },
        { "dense", 3, 10, 3, 1, 2, 1, 11, 13, true, 1 },
    };
    // plain has no slope (standard ReLU), leaky has slope 0.2, clamp is bounded to [-0.5, 1.5],
    // and relu6 to [0, 6].
    LayerParams plain, leaky, clamp, relu6;
    leaky.set("negative_slope", 0.2f);
    clamp.set("min_value", -0.5f);
    clamp.set("max_value", 1.5f);
    relu6.set("min_value", 0.f);
    relu6.set("max_value", 6.f);
    // Each of the kernels' epilogues: the plain ReLU's own, slopes alone
    // (leaky ReLU, a channel-wise one with one channel's slope not 0), slopes
    // and bounds (the clamps).
    const cv::Ptr<cv::dnn::ActivationLayer> activations[]
        = { cv::dnn::ReLULayer::create(plain), cv::dnn::ReLULayer::create(leaky),
              cv::dnn::ReLU6Layer::create(clamp), cv::dnn::ReLU6Layer::create(relu6) };
    cv::RNG rng(13);
    for (const ConvCase& c : cases) {
        if (c.group == 1 && !fsdk::PointwiseConvolution::available())
            continue;
        LayerParams oneSlope;
        // All slopes are zero except the last channel's, 0.3. With 8 channels, channels 0 to 6 act
        // as plain ReLU and channel 7 leaks, so a slope applied to the wrong channel shows up.
        oneSlope.blobs = { cv::Mat::zeros(1, c.outChannels, CV_32F) };
        oneSlope.blobs[0].at<float>(0, c.outChannels - 1) = 0.3f;
        std::vector<cv::Ptr<cv::dnn::ActivationLayer>> all(std::begin(activations), std::end(activations));
        all.push_back(cv::dnn::ChannelsPReLULayer::create(oneSlope).dynamicCast<cv::dnn::ActivationLayer>());
        for (const auto& activation : all) {
            // New parameters and input for each activation, so every pairing sees its own random
            // data.
            LayerParams params = convParams(c, rng);
            const cv::Mat input = randomInput(c, rng);
            const cv::Mat expected
                = runLayer(activation, runLayer(cv::dnn::ConvolutionLayer::create(params), input));
            const cv::Ptr<Layer> ours = fsdk::FoldedConvolution::create(params);
            // Each of these activations must be accepted by each kind of layer.
            ASSERT_TRUE(ours->setActivation(activation)) << c.name;
            expectClose(runLayer(ours, input), expected, std::string(c.name) + " with " + activation->type);
        }
    }
}

// The stride-1 kernels walk the planes backward when the output lies a little
// after the input in the low address bits, forward otherwise: the layer runs
// here on one buffer with its output placed either way, and gives the same bits.
TEST(NetworkLayersTest, DepthwiseOutputsDoNotDependOnWhereTheyLie)
{
    // Stride-1 depthwise cases only, because only they choose a walk direction from the buffers'
    // addresses.
    const ConvCase cases[] = {
        { "16-wide planes", 6, 6, 3, 6, 1, 1, 16, 16, true, 1 },
        { "16-wide planes, odd height", 5, 5, 3, 5, 1, 1, 7, 16, true, 1 },
        { "8-wide planes", 7, 7, 3, 7, 1, 1, 8, 8, true, 1 },
        { "8-wide planes, rows carried across registers", 5, 5, 3, 5, 1, 1, 11, 8, true, 1 },
        { "4-wide planes", 9, 9, 3, 9, 1, 1, 4, 4, true, 1 },
        { "4-wide planes of several registers", 4, 4, 3, 4, 1, 1, 9, 4, true, 1 },
    };
    LayerParams plain;
    const cv::Ptr<cv::dnn::ActivationLayer> relu = cv::dnn::ReLULayer::create(plain);
    cv::RNG rng(17);
    for (const ConvCase& c : cases) {
        LayerParams params = convParams(c, rng);
        const cv::Mat input = randomInput(c, rng);
        const cv::Mat expected = runLayer(relu, runLayer(cv::dnn::ConvolutionLayer::create(params), input));
        std::vector<cv::Mat> results;
        // Output 128 bytes after the input in the low 12 bits (walked backward), and 128 bytes before it.
        for (const size_t apart : { size_t { 128 }, size_t { 4096 - 128 } }) {
            const size_t inputBytes = input.total() * sizeof(float);
            // The gap makes the output's offset from the input equal to apart modulo 4096. For
            // example, 6 planes of 16×16 floats are 6144 bytes, 6144 % 4096 = 2048, and apart =
            // 128 gives a gap of 2176. The offset is then 8320, and 8320 % 4096 = 128.
            const size_t gap = (apart + 4096 - inputBytes % 4096) % 4096;
            // Room for both tensors and the gap, 4096 bytes of slack for aligning the start, and
            // 64 spare floats.
            std::vector<float> buffer((2 * inputBytes + gap + 4096) / sizeof(float) + 64);
            // The input is rounded up to a 4096-byte boundary, so its low 12 bits are zero and the
            // output's low 12 bits equal apart.
            float* const in = reinterpret_cast<float*>(
                (reinterpret_cast<uintptr_t>(buffer.data()) + 4095) & ~static_cast<uintptr_t>(4095));
            // These Mats wrap the buffer without owning it, so the buffer must outlive them; it
            // does, within this iteration.
            std::vector<cv::Mat> inputs { cv::Mat(cv::dnn::shape(input), CV_32F, in) };
            input.copyTo(inputs[0]);
            std::vector<cv::Mat> outputs { cv::Mat(
                cv::dnn::shape(input), CV_32F, in + (inputBytes + gap) / 4) };
            std::vector<cv::Mat> internals;
            const cv::Ptr<Layer> ours = fsdk::FoldedConvolution::create(params);
            ASSERT_TRUE(ours->setActivation(relu));
            // finalize comes before forward, as in a network; the layer may size its scratch
            // memory there.
            ours->finalize(cv::_InputArray(inputs), cv::_OutputArray(outputs));
            ours->forward(inputs, outputs, internals);
            expectClose(
                outputs[0], expected, std::string(c.name) + ", output " + std::to_string(apart) + " on");
            results.push_back(outputs[0].clone());
        }
        // The two placements must give identical bits, which is stricter than the tolerance used
        // against OpenCV.
        EXPECT_EQ(std::memcmp(results[0].data, results[1].data, results[0].total() * sizeof(float)), 0)
            << c.name;
    }
}

// Each case here is one the engine does not take, so the factory must hand it to OpenCV's
// convolution.
TEST(NetworkLayersTest, OtherConvolutionsStayWithOpenCV)
{
    cv::RNG rng(3);
    // Each call draws new depthwise parameters, and the pushed copy is then changed in one
    // respect.
    const auto depthwise = [&rng] { return convParams({ "dw", 4, 4, 3, 4, 1, 1, 8, 8, true, 1 }, rng); };
    struct Other {
        const char* name;
        LayerParams params;
    };
    std::vector<Other> others;
    others.push_back(
        { "grouped, two channels a group", convParams({ "g", 4, 4, 3, 2, 1, 1, 8, 8, true, 1 }, rng) });
    // Padding of 3 with a 3×3 kernel: as wide as the kernel, one more than the dense cases above
    // use.
    others.push_back({ "dense with padding as wide as the kernel",
        convParams({ "wide pad", 3, 8, 3, 1, 1, 3, 8, 8, true, 1 }, rng) });
    others.push_back({ "depthwise stride 3", convParams({ "s3", 4, 4, 3, 4, 3, 1, 9, 9, true, 1 }, rng) });
    others.push_back({ "dilated", depthwise() });
    // Dilation on a depthwise layer is refused, while dense layers accept it.
    others.back().params.set("dilation", ints({ 2, 2 }));
    others.push_back({ "uneven padding", depthwise() });
    // Unequal pads on opposite sides are refused.
    others.back().params.set("pad", ints({ 0, 1, 0, 1 }));
    others.push_back({ "padding mode", depthwise() });
    // A padding mode given by name instead of explicit pads is refused.
    others.back().params.set("pad_mode", cv::String("SAME"));
    others.push_back({ "weights from an input", depthwise() });
    // With no weight blobs, the weights would arrive as an input at run time, which the engine
    // does not take.
    others.back().params.blobs.clear();
    for (Other& other : others)
        EXPECT_FALSE(isOurs(fsdk::FoldedConvolution::create(other.params))) << other.name;
}

TEST(NetworkLayersTest, EngineNetworksRunOnTheseLayers)
{
    // Loads every model with the engine's factory registered, as the driver does.
    auto loaded = fsdk::Networks::load(facetest::modelsDir());
    ASSERT_TRUE(loaded.isOk()) << "models under " << facetest::modelsDir();
    for (int m = 0; m < fsdk::Networks::ModelCount; ++m) {
        auto taken = loaded.getValue()->take(static_cast<fsdk::Networks::Model>(m));
        ASSERT_TRUE(taken.isOk());
        cv::dnn::Net net = taken.getValue();
        int ours = 0;
        const std::vector<cv::String> names = net.getLayerNames();
        for (size_t i = 0; i < names.size(); ++i)
            ours += isOurs(net.getLayer(static_cast<int>(i) + 1)) ? 1 : 0;
        // Every model must contain at least one engine convolution, or the other tests say nothing
        // about real networks.
        EXPECT_GT(ours, 0) << fsdk::Networks::fileName(static_cast<fsdk::Networks::Model>(m));
    }
}

} // namespace

namespace {

TEST(NetworkLayersTest, EngineNetworksGiveWhatOpenCVsOwnLayersGive)
{
    // The driver's own input tensors for a real face and a group photo.
    facetest::ReadyExtractor extractor;
    ASSERT_TRUE(extractor.ready());
    recordedInputs.clear();
    // While the extractor runs, each tensor fed to a network is recorded with its model's name.
    // The tap is cleared afterwards so that later runs add nothing.
    fsdk::NetworkInputTap::observe(recordInput);
    for (const char* photo : { "obama/obama_1.jpg", "groups/biden_with_another.jpg" })
        EXPECT_GT(extractor.run(facetest::readBytes(facetest::facePath(photo))).detectionsCount, 0) << photo;
    fsdk::NetworkInputTap::observe(nullptr);
    // Two photos with at least one face each must yield at least 8 network inputs across the
    // models.
    ASSERT_GE(recordedInputs.size(), 8u);

    auto ours = fsdk::Networks::load(facetest::modelsDir());
    ASSERT_TRUE(ours.isOk());
    // With the engine's factory taken off, OpenCV's own convolution reads the same models.
    cv::dnn::LayerFactory::unregisterLayer("Convolution");
    auto reference = fsdk::Networks::load(facetest::modelsDir());
    cv::dnn::LayerFactory::registerLayer("Convolution", fsdk::FoldedConvolution::create);
    ASSERT_TRUE(reference.isOk());

    // Keyed by model file name. at() below throws for a recorded name that is not one of the file
    // names.
    std::map<std::string, std::pair<cv::dnn::Net, cv::dnn::Net>> nets;
    for (int m = 0; m < fsdk::Networks::ModelCount; ++m) {
        const auto model = static_cast<fsdk::Networks::Model>(m);
        nets[fsdk::Networks::fileName(model)]
            = { ours.getValue()->take(model).getValue(), reference.getValue()->take(model).getValue() };
    }
    for (const RecordedInput& input : recordedInputs) {
        auto& [ourNet, referenceNet] = nets.at(input.model);
        int ourLayers = 0;
        for (size_t i = 0; i < referenceNet.getLayerNames().size(); ++i) {
            // Every reference layer must be OpenCV's own, which shows the unregistration took
            // effect.
            EXPECT_FALSE(isOurs(referenceNet.getLayer(static_cast<int>(i) + 1))) << input.model;
            ourLayers += isOurs(ourNet.getLayer(static_cast<int>(i) + 1)) ? 1 : 0;
        }
        // The net under test must actually contain engine layers for this model.
        EXPECT_GT(ourLayers, 0) << input.model;
        const std::vector<cv::Mat> actual = forwardAll(ourNet, input.blob);
        const std::vector<cv::Mat> expected = forwardAll(referenceNet, input.blob);
        ASSERT_EQ(actual.size(), expected.size()) << input.model;
        for (size_t o = 0; o < actual.size(); ++o) {
            // Dozens of layers of float sums in another order: a few parts in 100,000.
            ASSERT_EQ(cv::dnn::shape(actual[o]), cv::dnn::shape(expected[o])) << input.model;
            const double scale = cv::norm(expected[o], cv::NORM_INF) + 1.0;
            // Five times the single-layer tolerance, since errors build up over many layers.
            EXPECT_LE(cv::norm(actual[o], expected[o], cv::NORM_INF), 5e-5 * scale)
                << input.model << " output " << o;
        }
    }
}

} // namespace

namespace {

// The levels nest, the layers ask the same place, and FSDK_AVX512=0 (the
// second run of these tests) takes AVX-512 away whatever the processor has.
TEST(CpuFeaturesTest, LevelsNestAndTheSwitchTurnsAvx512Off)
{
    // The features are detected once and the same object is returned on every call.
    const fsdk::CpuFeatures& features = fsdk::cpuFeatures();
    EXPECT_EQ(&features, &fsdk::cpuFeatures()) << "asked once";
    // Each level implies the one below: AVX-512 VNNI implies AVX-512, which implies AVX2.
    EXPECT_TRUE(!features.avx512Vnni || features.avx512);
    EXPECT_TRUE(!features.avx512 || features.avx2);
    // The pointwise and dense kernels run exactly when AVX-512 is enabled, so turning it off sends
    // group-1 cases to OpenCV.
    EXPECT_EQ(fsdk::PointwiseConvolution::available(), features.avx512);
    const char* setting = std::getenv("FSDK_AVX512");
    // Only the value "0" turns AVX-512 off.
    if (setting != nullptr && std::string(setting) == "0") {
        EXPECT_FALSE(features.avx512);
        EXPECT_FALSE(features.avx512Vnni);
    }
}

TEST(NetworkBlobTest, TensorsEqualOpenCVsBitForBit)
{
    const cv::Mat photo = cv::imread(facetest::facePath("obama/obama_1.jpg"), cv::IMREAD_COLOR);
    ASSERT_FALSE(photo.empty());
    cv::Mat grey;
    cv::cvtColor(photo, grey, cv::COLOR_BGR2GRAY);
    // The box has odd offsets and sizes, so photo(box) and grey(box) are non-continuous views into
    // larger images, and the blob code must follow the row stride.
    const cv::Rect box(photo.cols / 4, photo.rows / 5, photo.cols / 2 + 1, photo.rows / 2 + 3);
    struct Case {
        const char* name;
        cv::Mat image;
        cv::Size size;
        double scale, mean;
        bool swapRB;
    };
    const Case cases[] = {
        { "detector input from a whole frame", photo, cv::Size(320, 240), 1.0 / 128.0, 127.0, true },
        { "landmark input from a grey face box", grey(box), cv::Size(64, 64), 1.0 / 256.0, 0.0, false },
        { "liveness input from a crop", photo(box), cv::Size(128, 128), 1.0, 0.0, false },
        { "descriptor input at its own size", photo(box), cv::Size(), 1.0 / 128.0, 127.0, true },
        { "odd scale and mean, picture's own size given", photo(box), box.size(), 0.3, 5.5, false },
    };
    for (const Case& c : cases) {
        const cv::Mat expected
            = cv::dnn::blobFromImage(c.image, c.scale, c.size, cv::Scalar::all(c.mean), c.swapRB, false);
        const cv::Mat actual = fsdk::networkBlob(c.image, c.size, c.scale, c.mean, c.swapRB);
        ASSERT_EQ(cv::dnn::shape(actual), cv::dnn::shape(expected)) << c.name;
        // A maximum difference of exactly zero: every value must match bit for bit, not just
        // closely.
        EXPECT_EQ(cv::norm(actual, expected, cv::NORM_INF), 0.0) << c.name;
    }
}

} // namespace
