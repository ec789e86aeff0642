// SPDX-License-Identifier: MIT
// The box model's heads decoded straight from their last convolutions.
#pragma once

#include <memory>
#include <vector>

#include <opencv2/dnn.hpp>

#include "BandedBlock.h"
#include "SkippableLayer.h"

namespace fsdk {

// The box model ends in per-scale head convolutions (class logits and box
// offsets per anchor), then permutes, reshapes and concatenates them into
// "scores" (a two-class softmax) and "boxes" (anchor decoding with the
// model's priors and variances). That tail costs a sixth of the network on
// 4,420 anchors of which a handful matter. DetectorHeads finds the head
// convolutions and the decoding constants in the loaded network, runs the
// network only up to the heads, and decodes just the anchors whose face score
// passes the threshold, with the tail's own arithmetic. The permutes and
// reshapes behind the heads, which OpenCV runs on the way to the last head,
// are skipped in that pass (SkippableLayer); a pass for "scores" and "boxes"
// runs them. That pass also computes the network's first block in row bands
// (BandedBlock), whose intermediate maps only the heads' path reads.
class DetectorHeads {
public:
    struct Candidate {
        float x1, y1, x2, y2; // relative to the input, 0..1
        float score;
    };

    // Reads the structure of net; usable() is false when it is not the
    // structure described above, and the caller runs the whole network.
    explicit DetectorHeads(cv::dnn::Net& net);
    bool usable() const { return !classHeads.empty(); }

    // Runs net (its input already set) up to the heads and returns the
    // anchors whose face score is above threshold, in anchor order.
    std::vector<Candidate> detect(cv::dnn::Net& net, float threshold);

private:
    struct Head {
        int outputIndex; // among the requested outputs
        int anchors; // per position
    };
    std::vector<cv::String> headNames; // class heads, then box heads
    std::vector<Head> classHeads;
    std::vector<Head> boxHeads;
    std::vector<float> priorCenters; // x, y per anchor
    std::vector<float> priorSizes; // w, h per anchor
    float centerVariance = 0.0f;
    float sizeVariance = 0.0f;
    int anchorCount = 0;
    std::vector<cv::Ptr<SkippableLayer>> tail; // the permutes and reshapes behind the heads
    std::shared_ptr<BandedBlock> block; // the first block in row bands, if the network has one
    std::vector<cv::Mat> outputs;
};

} // namespace fsdk
