// SPDX-License-Identifier: MIT
// The box model's heads decoded straight from their last convolutions.
#include "DetectorHeads.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <opencv2/core/hal/hal.hpp>
#include <opencv2/dnn/all_layers.hpp>

namespace fsdk {

namespace {

// Returns the only layer feeding this one, or an empty pointer when it has none or several, so
// every chain walk below stops at a branch or a merge.
cv::Ptr<cv::dnn::Layer> onlyInput(cv::dnn::Net& net, const cv::Ptr<cv::dnn::Layer>& layer)
{
    const std::vector<cv::Ptr<cv::dnn::Layer>> inputs = net.getLayerInputs(net.getLayerId(layer->name));
    return inputs.size() == 1 ? inputs[0] : cv::Ptr<cv::dnn::Layer>();
}

// The convolution behind one input of a concatenation: Reshape <- Permute <- Convolution.
cv::Ptr<cv::dnn::Layer> headConvolution(
    cv::dnn::Net& net, const cv::Ptr<cv::dnn::Layer>& reshape, cv::Ptr<cv::dnn::Layer>& permute)
{
    // permute is written as soon as the reshape's input is found, even when the convolution check
    // then fails; callers use it only when a convolution comes back.
    if (reshape.empty() || reshape->type != "Reshape")
        return {};
    permute = onlyInput(net, reshape);
    if (permute.empty() || permute->type != "Permute")
        return {};
    const cv::Ptr<cv::dnn::Layer> convolution = onlyInput(net, permute);
    if (convolution.empty() || convolution->type != "Convolution")
        return {};
    return convolution;
}

} // namespace

// Every mismatch returns early with classHeads left empty, so usable() is false; the head lists
// are filled only after all checks have passed.
DetectorHeads::DetectorHeads(cv::dnn::Net& net)
{
    try {
        const int scoresId = net.getLayerId("scores");
        const int boxesId = net.getLayerId("boxes");
        if (scoresId < 0 || boxesId < 0)
            return;
        // detect recomputes a plain two-way softmax, so a log-softmax here would give different
        // scores and is refused.
        const cv::Ptr<cv::dnn::Layer> softmaxLayer = onlyInput(net, net.getLayer(scoresId));
        if (softmaxLayer.empty())
            return;
        const cv::Ptr<cv::dnn::SoftmaxLayer> softmax = softmaxLayer.dynamicCast<cv::dnn::SoftmaxLayer>();
        if (softmax.empty() || softmax->logSoftMax)
            return;
        const cv::Ptr<cv::dnn::Layer> classConcat = onlyInput(net, softmaxLayer);
        if (classConcat.empty() || classConcat->type != "Concat")
            return;
        const int classConcatId = net.getLayerId(classConcat->name);

        // The box concatenation, and the decoding layers after it in order.
        cv::Ptr<cv::dnn::Layer> boxConcat;
        std::vector<cv::Ptr<cv::dnn::PowerLayer>> powers;
        std::vector<cv::Ptr<cv::dnn::Layer>> scales;
        std::vector<cv::Ptr<cv::dnn::Layer>> constants;
        std::vector<cv::Ptr<cv::dnn::ExpLayer>> exps;
        // Depends on layer ids following the network's order between the class concatenation and
        // "boxes": the first Concat found is taken as the box concatenation, layers before it are
        // ignored, and after it the decoding layers are collected in id order, so powers[0] is the
        // centre variance and powers[1] the size variance.
        for (int id = classConcatId + 1; id < boxesId; ++id) {
            const cv::Ptr<cv::dnn::Layer> layer = net.getLayer(id);
            if (boxConcat.empty()) {
                if (layer->type == "Concat")
                    boxConcat = layer;
                continue;
            }
            if (cv::Ptr<cv::dnn::PowerLayer> power = layer.dynamicCast<cv::dnn::PowerLayer>())
                powers.push_back(power);
            else if (layer->type == "Scale")
                scales.push_back(layer);
            else if (layer->type == "Const")
                constants.push_back(layer);
            else if (cv::Ptr<cv::dnn::ExpLayer> e = layer.dynamicCast<cv::dnn::ExpLayer>())
                exps.push_back(e);
        }
        // More than two Power layers are accepted, but only the first two are checked and used.
        if (boxConcat.empty() || powers.size() < 2 || scales.size() != 2 || constants.size() != 1
            || exps.size() != 1)
            return;
        // Centres: offset x variance x prior size + prior centre; sizes:
        // exp(offset x variance) x prior size.
        for (int i = 0; i < 2; ++i)
            if (powers[i]->power != 1.0f || powers[i]->shift != 0.0f)
                return;
        // Only an exponential with no scale or shift matches the std::exp that detect applies to
        // the size offsets.
        if (exps[0]->base != -1.0f || exps[0]->scale != 1.0f || exps[0]->shift != 0.0f)
            return;
        // The first scale's blob holds the prior sizes, used for both the centre offsets and the
        // sizes. The second scale must hold the same values, which the NORM_INF test checks.
        if (scales[0]->blobs.size() != 1 || scales[1]->blobs.size() != 1 || constants[0]->blobs.size() != 1)
            return;
        const cv::Mat sizes = scales[0]->blobs[0];
        const cv::Mat centers = constants[0]->blobs[0];
        // The totals must be even because each anchor has an x, y centre and a w, h size: 4,420
        // anchors give 8,840 floats.
        if (sizes.type() != CV_32F || centers.type() != CV_32F || sizes.total() != centers.total()
            || sizes.total() % 2 != 0 || cv::norm(sizes, scales[1]->blobs[0], cv::NORM_INF) != 0.0)
            return;

        const std::vector<cv::Ptr<cv::dnn::Layer>> classInputs = net.getLayerInputs(classConcatId);
        const std::vector<cv::Ptr<cv::dnn::Layer>> boxInputs
            = net.getLayerInputs(net.getLayerId(boxConcat->name));
        // Each scale has one class input and one box input, so the two lists must be the same
        // length.
        if (classInputs.empty() || classInputs.size() != boxInputs.size())
            return;
        std::vector<cv::String> names;
        std::vector<cv::Ptr<SkippableLayer>> skippable;
        // Class inputs are walked first, so names holds every class head and then every box head;
        // with three scales, class outputs are 0..2 and box outputs 3..5, as classHeads and
        // boxHeads record below.
        for (const auto* inputs : { &classInputs, &boxInputs }) {
            for (const cv::Ptr<cv::dnn::Layer>& input : *inputs) {
                cv::Ptr<cv::dnn::Layer> permute;
                const cv::Ptr<cv::dnn::Layer> convolution = headConvolution(net, input, permute);
                if (convolution.empty())
                    return;
                names.push_back(convolution->name);
                // Only permutes and reshapes that are SkippableLayer instances are collected; any
                // others run normally in every pass.
                for (const cv::Ptr<cv::dnn::Layer>& layer : { permute, input }) {
                    if (cv::Ptr<SkippableLayer> tail = layer.dynamicCast<SkippableLayer>())
                        skippable.push_back(tail);
                }
            }
        }
        // They may be skipped only where nothing but the tail reads them:
        // each permute its reshape, each reshape a concatenation.
        std::set<cv::String> skippableNames;
        for (const cv::Ptr<SkippableLayer>& layer : skippable)
            skippableNames.insert(layer->name);
        // A layer other than the two concatenations that reads a skipped layer would get stale
        // data, so one such reader turns skipping off for the whole tail.
        for (const cv::String& name : net.getLayerNames()) {
            if (skippableNames.count(name) != 0 || name == classConcat->name || name == boxConcat->name)
                continue;
            for (const cv::Ptr<cv::dnn::Layer>& input : net.getLayerInputs(net.getLayerId(name))) {
                if (skippableNames.count(input->name) != 0)
                    skippable.clear();
            }
        }
        const size_t scalesCount = classInputs.size();
        headNames = names;
        tail = skippable;
        centerVariance = powers[0]->scale;
        sizeVariance = powers[1]->scale;
        priorCenters.assign(centers.ptr<float>(), centers.ptr<float>() + centers.total());
        priorSizes.assign(sizes.ptr<float>(), sizes.ptr<float>() + sizes.total());
        // One anchor per w, h pair of priors; detect throws unless the heads produce exactly this
        // many.
        anchorCount = static_cast<int>(sizes.total() / 2);
        for (size_t i = 0; i < scalesCount; ++i) {
            classHeads.push_back({ static_cast<int>(i), 2 });
            boxHeads.push_back({ static_cast<int>(scalesCount + i), 4 });
        }
        // May be null when the network has no such block; detect then arms nothing.
        block = BandedBlock::find(net);
    } catch (const cv::Exception&) {
        classHeads.clear();
    }
}

// Skipping is scoped, so its destructor re-enables the tail and disarms the block even when
// forward throws; otherwise a later full pass would still skip them.
std::vector<DetectorHeads::Candidate> DetectorHeads::detect(cv::dnn::Net& net, float threshold)
{
    // The permutes and reshapes feed only the tail, which this pass does not
    // reach, and nothing on the way to the heads reads the first block's
    // intermediate maps.
    struct Skipping {
        std::vector<cv::Ptr<SkippableLayer>>& layers;
        BandedBlock* block;
        Skipping(std::vector<cv::Ptr<SkippableLayer>>& layers, BandedBlock* block)
            : layers(layers)
            , block(block)
        {
            for (const cv::Ptr<SkippableLayer>& layer : layers)
                layer->setSkipping(true);
            if (block != nullptr)
                block->setArmed(true);
        }
        ~Skipping()
        {
            for (const cv::Ptr<SkippableLayer>& layer : layers)
                layer->setSkipping(false);
            if (block != nullptr)
                block->setArmed(false);
        }
    };
    {
        const Skipping skipping(tail, block.get());
        // outputs is reused across calls and holds one Mat per name, in headNames order.
        net.forward(outputs, headNames);
    }
    std::vector<Candidate> found;
    // The face score is the softmax of two logits, which passes the threshold
    // only where their difference is above the threshold's logit; a margin
    // leaves the exact comparison to the softmax itself.
    const float least = std::log(threshold / (1.0f - threshold)) - 0.01f;
    // anchor runs across all heads in order, so priors are laid out head by head, position-major
    // and then per anchor, as the permute and reshape ordered them.
    int anchor = 0;
    for (size_t h = 0; h < classHeads.size(); ++h) {
        const cv::Mat& classes = outputs[static_cast<size_t>(classHeads[h].outputIndex)];
        const cv::Mat& offsets = outputs[static_cast<size_t>(boxHeads[h].outputIndex)];
        // Class heads need two channels per anchor and box heads four, over the same grid; any
        // other shape throws instead of reading past the priors.
        if (classes.dims != 4 || offsets.dims != 4 || classes.size[0] != 1 || classes.size[1] % 2 != 0
            || classes.size[2] != offsets.size[2] || classes.size[3] != offsets.size[3]
            || offsets.size[1] != classes.size[1] * 2)
            throw cv::Exception(
                cv::Error::StsUnmatchedSizes, "detector heads do not match", __func__, __FILE__, __LINE__);
        // For classes shaped 1x6x20x20 this gives 3 anchors per position and 400 positions, so the
        // head covers 1,200 anchors.
        const int perPosition = classes.size[1] / 2;
        const int plane = classes.size[2] * classes.size[3];
        if (anchor + plane * perPosition > anchorCount)
            throw cv::Exception(
                cv::Error::StsUnmatchedSizes, "more anchors than priors", __func__, __FILE__, __LINE__);
        const float* logits = classes.ptr<float>();
        const float* boxes = offsets.ptr<float>();
        for (int position = 0; position < plane; ++position) {
            for (int a = 0; a < perPosition; ++a, ++anchor) {
                // The maps are channel-major: channel 2a is anchor a's background logit and 2a+1
                // its face logit at this position.
                const float background = logits[(2 * a) * plane + position];
                const float face = logits[(2 * a + 1) * plane + position];
                // Written as a negation so that a NaN difference is dropped as well.
                if (!(face - background > least))
                    continue;
                // As the softmax layer computes it.
                const float top = std::max(background, face);
                // Subtracting the larger logit keeps exp from overflowing and leaves the ratio
                // unchanged.
                float e[2] = { background - top, face - top };
                cv::hal::exp32f(e, e, 2);
                const float score = e[1] / (0.0f + e[0] + e[1]);
                if (!(score > threshold))
                    continue;
                const float* prior = &priorSizes[2 * static_cast<size_t>(anchor)];
                const float* center = &priorCenters[2 * static_cast<size_t>(anchor)];
                // For example, offset 0.5, variance 0.1, prior width 0.2 and prior centre 0.3 give
                // cx = 0.5 x 0.1 x 0.2 + 0.3 = 0.31.
                const float cx = boxes[(4 * a) * plane + position] * centerVariance * prior[0] + center[0];
                const float cy
                    = boxes[(4 * a + 1) * plane + position] * centerVariance * prior[1] + center[1];
                // A zero offset keeps the prior's size, since exp(0) is 1.
                const float w = std::exp(boxes[(4 * a + 2) * plane + position] * sizeVariance) * prior[0];
                const float hgt = std::exp(boxes[(4 * a + 3) * plane + position] * sizeVariance) * prior[1];
                found.push_back({ cx - w * 0.5f, cy - hgt * 0.5f, cx + w * 0.5f, cy + hgt * 0.5f, score });
            }
        }
    }
    // Every prior must be consumed exactly; fewer anchors mean the heads do not match the decoding
    // constants.
    if (anchor != anchorCount)
        throw cv::Exception(
            cv::Error::StsUnmatchedSizes, "fewer anchors than priors", __func__, __FILE__, __LINE__);
    return found;
}

} // namespace fsdk
