// SPDX-License-Identifier: MIT
// Context liveness with an optional model placed in the data directory.
#include "LivenessContextEstimator.h"

#include <fstream>
#include <iterator>
#include <vector>

#include "LivenessNet.h"
#include "Networks.h"

namespace fsdk {

namespace {

// Builds a context liveness estimator from an optional ONNX file in the data directory and runs it
// through the shared liveness scoring. createLivenessContextEstimator reads the whole file into
// memory, parses it with OpenCV DNN and hands the network to an estimator that owns it alone.
// estimate passes that network, the model's file name, the image and the detection to
// livenessScore, then turns the live probability into a verdict.
class LivenessContextEstimator final : public RefCounted<ILivenessContextEstimator> {
public:
    explicit LivenessContextEstimator(cv::dnn::Net net)
        : net(std::move(net))
    {
    }

    FSDKResult estimate(
        const Image& image, const Detection& detection, LivenessContextEstimation& estimation) override
    {
        auto score = livenessScore(net, Networks::contextLivenessFileName(), image, detection);
        if (score.isError())
            return FSDKResult(score.getError(), score.getDetail());
        estimation.score = score.getValue();
        // The cut is fixed at 0.5 here: a score of exactly 0.5 counts as not real.
        estimation.isReal = estimation.score > 0.5f;
        return FSDKResult();
    }

private:
    cv::dnn::Net net;
};

} // namespace

FSDKResultValue<Ref<ILivenessContextEstimator>> createLivenessContextEstimator(const std::string& dataPath)
{
    using R = FSDKResultValue<Ref<ILivenessContextEstimator>>;
    const std::string path = dataPath + "/" + Networks::contextLivenessFileName();
    std::ifstream file(path, std::ios::binary);
    // A file that cannot be opened, whether absent or unreadable, is reported as not available
    // rather than invalid, which keeps an optional model's absence apart from a broken one.
    if (!file)
        return R(FSDKError::ModelNotAvailable, "no context liveness model at " + path);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    try {
        cv::dnn::Net net = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
        if (net.empty())
            return R(FSDKError::ModelFileInvalid, path);
        prepareNetwork(net);
        return R(Ref<ILivenessContextEstimator>(makeRef<LivenessContextEstimator>(net)));
    } catch (const cv::Exception&) {
        return R(FSDKError::ModelFileInvalid, path);
    }
}

} // namespace fsdk
