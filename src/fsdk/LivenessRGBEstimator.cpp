// SPDX-License-Identifier: MIT
// Single-frame liveness with the engine's liveness model.
#include "LivenessRGBEstimator.h"

#include "FaultInjection.h"
#include "LivenessNet.h"
#include "Networks.h"

namespace fsdk {

namespace {

// Single-frame liveness estimator: it owns a network taken from the shared Networks and scores a
// face with livenessScore under the liveness model's file name. estimate first checks its
// fault-injection point, then compares the score with the caller's threshold to set isReal. The
// landmarks are not used.
class LivenessRGBEstimator final : public RefCounted<ILivenessRGBEstimator> {
public:
    explicit LivenessRGBEstimator(cv::dnn::Net net)
        : net(std::move(net))
    {
    }

    FSDKResult estimate(const Image& image, const Detection& detection, const Landmarks5&,
        LivenessRGBEstimation& estimation, float qualityThreshold) override
    {
        if (FaultInjection::hit(FaultPoint::EstimateLivenessRGB))
            return FSDKResult(FSDKError::Internal, "injected fault");
        auto score = livenessScore(net, Networks::fileName(Networks::Liveness), image, detection);
        if (score.isError())
            return FSDKResult(score.getError(), score.getDetail());
        estimation.score = score.getValue();
        // A negative threshold selects 0.5. With 0.7 a score of 0.6 is not real; with -1 it is
        // real.
        estimation.isReal = estimation.score > (qualityThreshold < 0.0f ? 0.5f : qualityThreshold);
        return FSDKResult();
    }

private:
    cv::dnn::Net net;
};

} // namespace

FSDKResultValue<Ref<ILivenessRGBEstimator>> createLivenessRGBEstimator(
    const std::shared_ptr<Networks>& networks)
{
    using R = FSDKResultValue<Ref<ILivenessRGBEstimator>>;
    // take gives this estimator a network that no other object uses, so its forward calls touch
    // only its own per-call state.
    auto net = networks->take(Networks::Liveness);
    if (net.isError())
        return R(net.getError(), net.getDetail());
    return R(Ref<ILivenessRGBEstimator>(makeRef<LivenessRGBEstimator>(net.getValue())));
}

} // namespace fsdk
