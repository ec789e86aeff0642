// SPDX-License-Identifier: MIT
// The detector's first layers (strided dense, depthwise, pointwise, strided depthwise) computed in row bands.
#include "BandedBlock.h"

#include <algorithm>
#include <cstring>

#include <opencv2/dnn/all_layers.hpp>

#include "DenseConvolution.h"
#include "DepthwiseConvolution.h"
#include "PointwiseConvolution.h"

namespace fsdk {

namespace {

// The layers among `names` that read the output of `layer`.
std::vector<cv::Ptr<cv::dnn::Layer>> readersOf(
    cv::dnn::Net& net, const std::vector<cv::String>& names, const cv::Ptr<cv::dnn::Layer>& layer)
{
    std::vector<cv::Ptr<cv::dnn::Layer>> readers;
    for (const cv::String& name : names) {
        const int id = net.getLayerId(name);
        for (const cv::Ptr<cv::dnn::Layer>& input : net.getLayerInputs(id)) {
            if (input == layer)
                readers.push_back(net.getLayer(id));
        }
    }
    return readers;
}

// The activation that alone reads `layer`'s output, or nothing.
cv::Ptr<cv::dnn::Layer> activationAfter(
    cv::dnn::Net& net, const std::vector<cv::String>& names, const cv::Ptr<cv::dnn::Layer>& layer)
{
    const std::vector<cv::Ptr<cv::dnn::Layer>> readers = readersOf(net, names, layer);
    if (readers.size() != 1 || readers[0].dynamicCast<cv::dnn::ActivationLayer>().empty())
        return {};
    return readers[0];
}

// The layer that alone reads the output of the activation that alone reads `layer`'s, or nothing.
cv::Ptr<cv::dnn::Layer> nextAfterActivation(
    cv::dnn::Net& net, const std::vector<cv::String>& names, const cv::Ptr<cv::dnn::Layer>& layer)
{
    const cv::Ptr<cv::dnn::Layer> activation = activationAfter(net, names, layer);
    if (activation.empty())
        return {};
    const std::vector<cv::Ptr<cv::dnn::Layer>> readers = readersOf(net, names, activation);
    return readers.size() == 1 ? readers[0] : cv::Ptr<cv::dnn::Layer>();
}

// The one layer `layer` reads, or nothing.
cv::Ptr<cv::dnn::Layer> onlyInput(cv::dnn::Net& net, const cv::String& name)
{
    const std::vector<cv::Ptr<cv::dnn::Layer>> inputs = net.getLayerInputs(net.getLayerId(name));
    return inputs.size() == 1 ? inputs[0] : cv::Ptr<cv::dnn::Layer>();
}

} // namespace

std::shared_ptr<BandedBlock> BandedBlock::find(cv::dnn::Net& net)
{
    try {
        const std::vector<cv::String> names = net.getLayerNames();
        for (const cv::String& name : names) {
            const cv::Ptr<cv::dnn::Layer> layer = net.getLayer(net.getLayerId(name));
            const cv::Ptr<DepthwiseConvolution> first = layer.dynamicCast<DepthwiseConvolution>();
            if (first.empty())
                continue;
            const cv::Ptr<cv::dnn::Layer> next = nextAfterActivation(net, names, layer);
            const cv::Ptr<PointwiseConvolution> middle = next.dynamicCast<PointwiseConvolution>();
            // A dense layer is a PointwiseConvolution too, with other row arithmetic.
            if (middle.empty() || !next.dynamicCast<DenseConvolution>().empty())
                continue;
            const cv::Ptr<DepthwiseConvolution> last
                = nextAfterActivation(net, names, middle).dynamicCast<DepthwiseConvolution>();
            // Nothing else may run between the first and the last layer (see forward).
            if (last.empty() || activationAfter(net, names, last).empty()
                || net.getLayerId(last->name) - net.getLayerId(name) != 4
                || middle->inputChannels() != first->outputChannels()
                || last->inputChannels() != middle->outputChannels())
                continue;
            std::shared_ptr<BandedBlock> block(new BandedBlock(first.get(), middle.get(), last.get()));
            block->firstName = first->name;
            block->lastName = last->name;
            // A stride-2 dense layer right before, read only through its activation by the first layer.
            const cv::Ptr<cv::dnn::Layer> activation = onlyInput(net, name);
            const cv::Ptr<cv::dnn::Layer> before
                = activation.empty() ? cv::Ptr<cv::dnn::Layer>() : onlyInput(net, activation->name);
            const cv::Ptr<DenseConvolution> entry = before.dynamicCast<DenseConvolution>();
            if (!entry.empty() && entry->convolvesRows() && entry->outputChannels() == first->inputChannels()
                && activationAfter(net, names, entry) == activation
                && nextAfterActivation(net, names, entry) == layer
                && net.getLayerId(name) - net.getLayerId(entry->name) == 2) {
                block->entry = entry.get();
                block->firstName = entry->name;
                entry->joinBlock(block);
            }
            first->joinBlock(block);
            middle->joinBlock(block);
            last->joinBlock(block);
            return block;
        }
    } catch (const cv::Exception&) {
    }
    return {};
}

BandedBlock::BandedBlock(
    DepthwiseConvolution* first, PointwiseConvolution* middle, DepthwiseConvolution* last)
    : first(first)
    , middle(middle)
    , last(last)
{
}

void BandedBlock::setArmed(bool on)
{
    armed = on;
    pending.release();
}

bool BandedBlock::forward(FoldedConvolution& layer, const cv::Mat& input, cv::Mat& output)
{
    if (!armed)
        return false;
    if (&layer == (entry != nullptr ? static_cast<FoldedConvolution*>(entry) : first)) {
        // Only the block's layers run until the last one, and the ones before
        // it leave their outputs unwritten: this input stays as it is till then.
        pending.release();
        if (!takes(input))
            return false;
        pending = input;
        return true;
    }
    if (pending.empty())
        return false;
    if (&layer != last)
        return true;
    CV_Assert(output.type() == CV_32F && output.isContinuous());
    const cv::Mat source = pending;
    pending.release();
    const cv::Size map = blockInput(source);
    const int shape[4]
        = { source.size[0], last->outputChannels(), (map.height - 1) / 2 + 1, (map.width - 1) / 2 + 1 };
    CV_Assert(output.dims == 4 && std::equal(shape, shape + 4, output.size.p));
    // OpenCV may have given the output the memory of the input, whose
    // readers have all run by the time the last layer does.
    const uchar* in = source.datastart;
    const uchar* out = output.datastart;
    if (in < output.dataend && out < source.dataend) {
        result.create(4, shape, CV_32F);
        compute(source, result.ptr<float>());
        std::memcpy(output.ptr<float>(), result.ptr<float>(), result.total() * sizeof(float));
    } else
        compute(source, output.ptr<float>());
    ++passes;
    return true;
}

cv::Size BandedBlock::blockInput(const cv::Mat& input) const
{
    if (entry == nullptr)
        return cv::Size(input.size[3], input.size[2]);
    std::vector<cv::dnn::MatShape> outputs, internals;
    entry->getMemoryShapes({ cv::dnn::shape(input) }, 1, outputs, internals);
    return cv::Size(outputs.at(0).at(3), outputs.at(0).at(2));
}

bool BandedBlock::takes(const cv::Mat& input) const
{
    if (input.dims != 4 || input.type() != CV_32F || !input.isContinuous())
        return false;
    if (entry != nullptr
        && (input.size[1] != entry->inputChannels() || !entry->activated() || !entry->activatesAll()))
        return false;
    if (entry == nullptr && input.size[1] != first->inputChannels())
        return false;
    // The activations of the layers before the last must be theirs: an
    // activation layer of its own would run on an output the block never writes.
    const int width = blockInput(input).width;
    return first->convolvesRows(width, 1) && last->convolvesRows(width, 2) && first->activated()
        && first->activatesAll() && middle->activated() && middle->activatesAll() && last->activatesAll();
}

void BandedBlock::compute(const cv::Mat& input, float* output)
{
    const cv::Size map = blockInput(input);
    const int items = input.size[0], height = map.height, width = map.width;
    const int outHeight = (height - 1) / 2 + 1, outWidth = (width - 1) / 2 + 1;
    const int channels = first->outputChannels(), wide = middle->outputChannels();
    const int outChannels = last->outputChannels();
    // A band of bandRows output rows reads at most 2 x bandRows + 2 rows of
    // each intermediate map; the pointwise product reads a strip past the last.
    const size_t bandPlane = static_cast<size_t>(2 * bandRows + 2) * width;
    firstRows.resize(channels * bandPlane + 32);
    if (entry != nullptr)
        entryRows.resize(channels * bandPlane);
    middleRows.resize(wide * bandPlane);
    first->prepareWeights();
    middle->prepareWeights();
    last->prepareWeights();
    const size_t inPlane = static_cast<size_t>(height) * width;
    const size_t outPlane = static_cast<size_t>(outHeight) * outWidth;
    const size_t inItem = input.total() / items;
    for (int item = 0; item < items; ++item) {
        const float* in = input.ptr<float>() + item * inItem;
        if (entry != nullptr)
            entry->prepareRows(in, input.size[2], input.size[3]);
        float* out = output + item * outChannels * outPlane;
        // Bands from the bottom up. The row kernels take the row above their
        // first input row as padding, so each band but the top one starts one
        // row early in the first and the last layer, and that row comes out
        // wrong: in the last layer's output it is the band above's bottom row,
        // which that band then computes right. The middle layer's first row
        // below is never computed; only that wrong output row reads it.
        for (int bottom = outHeight; bottom > 0; bottom -= bandRows) {
            const int top = std::max(0, bottom - bandRows); // output rows [top, bottom)
            const int outFirst = top == 0 ? 0 : top - 1; // first output row computed
            const int middleFirst = 2 * outFirst; // first row of the last layer's input band
            const int middleEnd = std::min(2 * bottom, height);
            const int needed = top == 0 ? 0 : 2 * top - 1; // first middle row the valid outputs read
            // The band's last middle row is the first one the band below read
            // (row 1 of the scratch then): moved rather than computed again.
            const bool shared = bottom < outHeight;
            const int computedEnd = shared ? middleEnd - 1 : middleEnd;
            if (shared) {
                for (int c = 0; c < wide; ++c) {
                    float* const plane = middleRows.data() + c * bandPlane;
                    std::memmove(plane + static_cast<size_t>(computedEnd - middleFirst) * width,
                        plane + width, sizeof(float) * width);
                }
            }
            const int firstFirst = needed == 0 ? 0 : needed - 1; // first row of the first layer computed
            if (entry != nullptr) {
                // The entry layer's rows that the first layer reads, from its first computed row on.
                const int entryEnd = std::min(height, computedEnd + 1);
                // Its last two are the band below's first two: moved as the middle row is.
                const int entryComputed = shared ? entryEnd - 2 : entryEnd;
                if (shared) {
                    for (int c = 0; c < channels; ++c) {
                        float* const plane = entryRows.data() + c * bandPlane;
                        std::memmove(plane + static_cast<size_t>(entryComputed - firstFirst) * width, plane,
                            sizeof(float) * 2 * width);
                    }
                }
                entry->convolveRows(
                    firstFirst, entryComputed - firstFirst, width, entryRows.data(), bandPlane);
                first->convolveRows(entryRows.data(), bandPlane, entryEnd - firstFirst, width,
                    firstRows.data(), bandPlane, computedEnd - firstFirst, width);
            } else {
                first->convolveRows(in + static_cast<size_t>(firstFirst) * width, inPlane,
                    height - firstFirst, width, firstRows.data(), bandPlane, computedEnd - firstFirst, width);
            }
            middle->convolveRows(firstRows.data() + static_cast<size_t>(needed - firstFirst) * width,
                bandPlane, static_cast<size_t>(computedEnd - needed) * width,
                middleRows.data() + static_cast<size_t>(needed - middleFirst) * width, bandPlane);
            last->convolveRows(middleRows.data(), bandPlane, middleEnd - middleFirst, width,
                out + static_cast<size_t>(outFirst) * outWidth, outPlane, bottom - outFirst, outWidth);
        }
    }
}

} // namespace fsdk
