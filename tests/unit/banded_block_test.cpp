// SPDX-License-Identifier: MIT
// The depthwise, pointwise, strided depthwise block in row bands against the same layers run one by one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>

#include "BandedBlock.h"
#include "FoldedConvolution.h"
#include "NetworkBlob.h"
#include "Networks.h"
#include "PointwiseConvolution.h"
#include "face_fixture.h"

namespace {

using cv::dnn::LayerParams;
using fsdk::BandedBlock;

cv::dnn::DictValue ints(std::vector<int> values)
{
    return cv::dnn::DictValue::arrayInt(values.data(), static_cast<int>(values.size()));
}

// A convolution as OpenCV's ONNX reader gives it, with random weights and bias.
LayerParams convolution(const char* name, int in, int out, int kernel, int stride, int group, cv::RNG& rng)
{
    LayerParams params;
    params.type = "Convolution";
    params.name = name;
    cv::Mat weights({ out, in / group, kernel, kernel }, CV_32F);
    rng.fill(weights, cv::RNG::UNIFORM, -1.0, 1.0);
    cv::Mat bias({ out }, CV_32F);
    rng.fill(bias, cv::RNG::UNIFORM, -0.5, 0.5);
    params.blobs = { weights, bias };
    params.set("num_output", out);
    params.set("group", group);
    params.set("bias_term", true);
    params.set("kernel_size", ints({ kernel, kernel }));
    params.set("stride", ints({ stride, stride }));
    const int pad = kernel / 2;
    params.set("pad", ints({ pad, pad, pad, pad }));
    params.set("dilation", ints({ 1, 1 }));
    return params;
}

int addAfter(cv::dnn::Net& net, int input, LayerParams params)
{
    const std::string name = params.name, type = params.type;
    const int id = net.addLayer(name, type, params);
    net.connect(input, 0, id, 0);
    return id;
}

int addRelu(cv::dnn::Net& net, int input, const char* name)
{
    LayerParams params;
    params.name = name;
    params.type = "ReLU";
    return addAfter(net, input, params);
}

// How the test network's block is laid out.
enum class Shape {
    Block, // depthwise, ReLU, pointwise, ReLU, depthwise stride 2, ReLU
    EntryBlock, // the same after a dense 3x3 layer of stride 2 on three channels and a ReLU
    DenseMiddle, // a dense 3x3 layer where the pointwise one would be
    NoActivation, // the pointwise layer reads the depthwise layer straight
    SecondReader, // another layer also reads the first ReLU's output
    LastStride1, // the last depthwise layer has stride 1
};

// The block on `channels` input channels, `wide` after the pointwise layer.
cv::dnn::Net blockNetwork(Shape shape, int channels, int wide, cv::RNG& rng)
{
    fsdk::FoldedConvolution::install();
    cv::dnn::Net net;
    int at = 0;
    if (shape == Shape::EntryBlock) {
        at = addAfter(net, at, convolution("entry", 3, channels, 3, 2, 1, rng));
        at = addRelu(net, at, "entry_relu");
    }
    at = addAfter(net, at, convolution("first", channels, channels, 3, 1, channels, rng));
    if (shape != Shape::NoActivation)
        at = addRelu(net, at, "first_relu");
    if (shape == Shape::SecondReader)
        addRelu(net, at, "other_reader");
    at = addAfter(
        net, at, convolution("middle", channels, wide, shape == Shape::DenseMiddle ? 3 : 1, 1, 1, rng));
    at = addRelu(net, at, "middle_relu");
    at = addAfter(
        net, at, convolution("last", wide, wide, 3, shape == Shape::LastStride1 ? 1 : 2, wide, rng));
    addRelu(net, at, "last_relu");
    fsdk::prepareNetwork(net);
    return net;
}

cv::Mat forwardTo(cv::dnn::Net& net, const cv::Mat& input, const cv::String& name)
{
    net.setInput(input);
    return net.forward(name).clone();
}

void expectBitEqual(const cv::Mat& actual, const cv::Mat& expected, const std::string& what)
{
    ASSERT_EQ(cv::dnn::shape(actual), cv::dnn::shape(expected)) << what;
    ASSERT_EQ(actual.type(), expected.type()) << what;
    EXPECT_EQ(cv::norm(actual, expected, cv::NORM_INF), 0.0) << what;
    // NORM_INF would miss a NaN on either side.
    EXPECT_TRUE(cv::checkRange(actual)) << what;
}

// Every band's edge rows give what the whole maps give, bit for bit: the
// same row kernels with the same rows as padding. Heights make bands that
// divide the output evenly or leave one row, planes of one band and of one
// row, odd widths, channel counts off the kernels' blocks, a batch of two;
// planes the row kernels do not take run the layers one by one.
TEST(BandedBlockTest, BandsGiveTheLayersOwnResults)
{
    if (!fsdk::PointwiseConvolution::available())
        GTEST_SKIP() << "the block's pointwise layer is OpenCV's without AVX-512 (see BlockStaysOff...)";
    struct Case {
        const char* name;
        bool entry; // heights and widths are the first depthwise layer's, the entry layer's input twice that
        int batch, channels, wide, height, width;
        bool banded;
    };
    const int band = 2 * BandedBlock::bandRows;
    const Case cases[] = {
        { "the detector's first block", false, 1, 16, 32, 120, 160, true },
        { "bands dividing the output evenly", false, 1, 16, 32, 3 * band, 48, true },
        { "one output row past the bands", false, 1, 8, 16, 3 * band + 1, 40, true },
        { "odd height and width, odd channels", false, 2, 5, 13, 37, 67, true },
        { "one band", false, 1, 3, 7, band - 1, 33, true },
        { "one row", false, 1, 4, 4, 1, 65, true },
        { "two rows, 17 columns out", false, 1, 12, 24, 2, 34, true },
        { "8-wide planes, flat kernel", false, 1, 8, 16, 20, 8, false },
        { "16 columns out, flat kernel", false, 1, 8, 16, 20, 16, false },
        { "entry: the detector's first layers", true, 1, 16, 32, 120, 160, true },
        { "entry: bands dividing the output evenly", true, 1, 16, 32, 3 * band, 48, true },
        { "entry: odd sizes, batch of two", true, 2, 5, 13, 3 * band + 1, 67, true },
        { "entry: one band", true, 1, 7, 9, band - 1, 33, true },
        { "entry: one row", true, 1, 4, 4, 1, 65, true },
        { "entry: three rows", true, 1, 4, 8, 3, 40, true },
        { "entry: flat kernel", true, 1, 8, 16, 20, 16, false },
    };
    cv::RNG rng(29);
    for (const Case& c : cases) {
        cv::dnn::Net net = blockNetwork(c.entry ? Shape::EntryBlock : Shape::Block, c.channels, c.wide, rng);
        const std::shared_ptr<BandedBlock> block = BandedBlock::find(net);
        ASSERT_TRUE(block) << c.name;
        EXPECT_EQ(block->firstLayer(), c.entry ? "entry" : "first") << c.name;
        EXPECT_EQ(block->lastLayer(), "last") << c.name;
        // An odd entry input height gives the same first map as the even one below it.
        const int rows = c.entry ? 2 * c.height - c.height % 2 : c.height;
        const int columns = c.entry ? 2 * c.width - 1 : c.width;
        cv::Mat input({ c.batch, c.entry ? 3 : c.channels, rows, columns }, CV_32F);
        rng.fill(input, cv::RNG::UNIFORM, -2.0, 2.0);
        const cv::Mat expected = forwardTo(net, input, "last_relu");
        block->setArmed(true);
        const int before = block->bandedPasses();
        const cv::Mat actual = forwardTo(net, input, "last_relu");
        const int passes = block->bandedPasses() - before;
        block->setArmed(false);
        EXPECT_EQ(passes, c.banded ? 1 : 0) << c.name;
        expectBitEqual(actual, expected, c.name);
        // Disarmed again, the layers run one by one.
        expectBitEqual(forwardTo(net, input, "last_relu"), expected, std::string(c.name) + ", disarmed");
    }
}

// Only a run whose intermediate maps nothing else reads, with the
// activations in between, is taken.
TEST(BandedBlockTest, FindsOnlyABlockItCanComputeAlone)
{
    if (!fsdk::PointwiseConvolution::available())
        GTEST_SKIP() << "the block's pointwise layer is OpenCV's without AVX-512";
    const struct {
        Shape shape;
        bool found;
    } cases[] = {
        { Shape::Block, true },
        { Shape::EntryBlock, true },
        { Shape::NoActivation, false },
        { Shape::SecondReader, false },
        { Shape::DenseMiddle, false },
    };
    cv::RNG rng(31);
    for (const auto& c : cases) {
        cv::dnn::Net net = blockNetwork(c.shape, 8, 16, rng);
        EXPECT_EQ(static_cast<bool>(BandedBlock::find(net)), c.found) << static_cast<int>(c.shape);
    }

    // A last layer of stride 1 is found but never computed in bands.
    cv::dnn::Net net = blockNetwork(Shape::LastStride1, 8, 16, rng);
    const std::shared_ptr<BandedBlock> block = BandedBlock::find(net);
    ASSERT_TRUE(block);
    cv::Mat input({ 1, 8, 20, 40 }, CV_32F);
    rng.fill(input, cv::RNG::UNIFORM, -2.0, 2.0);
    const cv::Mat expected = forwardTo(net, input, "last_relu");
    block->setArmed(true);
    const cv::Mat actual = forwardTo(net, input, "last_relu");
    EXPECT_EQ(block->bandedPasses(), 0);
    block->setArmed(false);
    expectBitEqual(actual, expected, "stride 1");
}

// The box model's own first block, on noise and on photos at the detector's
// input size, bit for bit against its layers one by one.
TEST(BandedBlockTest, DetectorsFirstBlockMatchesItsLayers)
{
    fsdk::FoldedConvolution::install();
    cv::dnn::Net net = cv::dnn::readNetFromONNX(
        facetest::modelsDir() + "/" + fsdk::Networks::fileName(fsdk::Networks::Detect));
    fsdk::prepareNetwork(net);
    const std::shared_ptr<BandedBlock> block = BandedBlock::find(net);
    if (!fsdk::PointwiseConvolution::available()) {
        EXPECT_FALSE(block) << "without AVX-512 the layers run one by one";
        return;
    }
    ASSERT_TRUE(block);
    EXPECT_EQ(block->firstLayer(), net.getLayerNames().at(0))
        << "its first layer is computed in the bands too";
    cv::Mat noise(240, 320, CV_8UC3);
    cv::RNG(5).fill(noise, cv::RNG::UNIFORM, 0, 256);
    std::vector<cv::Mat> frames { noise };
    for (const char* photo : { "obama/obama_1.jpg", "groups/biden_with_another.jpg" })
        frames.push_back(cv::imread(facetest::facePath(photo)));
    for (size_t f = 0; f < frames.size(); ++f) {
        ASSERT_FALSE(frames[f].empty()) << f;
        const cv::Mat blob = fsdk::networkBlob(frames[f], cv::Size(320, 240), 1.0 / 128.0, 127.0, true);
        const cv::Mat expected = forwardTo(net, blob, block->lastLayer());
        block->setArmed(true);
        const int before = block->bandedPasses();
        const cv::Mat actual = forwardTo(net, blob, block->lastLayer());
        EXPECT_EQ(block->bandedPasses() - before, 1) << f;
        block->setArmed(false);
        EXPECT_EQ(actual.size[2], 60) << f;
        expectBitEqual(actual, expected, "frame " + std::to_string(f));
    }
}

} // namespace
