// SPDX-License-Identifier: MIT
// The face engine over the models of one data directory.
#include "FaceEngine.h"

#include <string>

#include <opencv2/core.hpp>

#include "FaultInjection.h"
#include "Networks.h"

namespace fsdk {

namespace {

// Each created object that needs models is passed the engine's shared Networks pointer, so a
// detector or extractor keeps the models alive after the engine is released.
class FaceEngine final : public RefCounted<IFaceEngine> {
public:
    explicit FaceEngine(std::shared_ptr<Networks> networks)
        : networks(std::move(networks))
    {
    }

    FSDKResultValue<Ref<IDetector>> createDetector() override { return fsdk::createDetector(networks); }
    FSDKResultValue<Ref<IWarper>> createWarper() override { return fsdk::createWarper(); }
    FSDKResultValue<Ref<IDescriptorExtractor>> createExtractor() override
    {
        return createDescriptorExtractor(networks);
    }
    FSDKResultValue<Ref<IDescriptor>> createDescriptor() override
    {
        // CreateDescriptor injects an Internal failure, while NullDescriptor injects a success
        // that holds a null Ref, so callers must check the value even when the result is not an
        // error.
        if (FaultInjection::hit(FaultPoint::CreateDescriptor))
            return FSDKResultValue<Ref<IDescriptor>>(FSDKError::Internal, "injected fault");
        if (FaultInjection::hit(FaultPoint::NullDescriptor))
            return FSDKResultValue<Ref<IDescriptor>>(Ref<IDescriptor>());
        return fsdk::createDescriptor();
    }
    FSDKResultValue<Ref<ILivenessRGBEstimator>> createLivenessRGBEstimator() override
    {
        return fsdk::createLivenessRGBEstimator(networks);
    }
    FSDKResultValue<Ref<ILivenessContextEstimator>> createLivenessContextEstimator() override
    {
        // This estimator gets only the data directory and handles its own model there.
        return fsdk::createLivenessContextEstimator(networks->dataPath());
    }

private:
    std::shared_ptr<Networks> networks;
};

} // namespace

FSDKResultValue<Ref<IFaceEngine>> createFaceEngine(
    const char* dataPath, const char* configPath, const char* runtimeConfigPath)
{
    using R = FSDKResultValue<Ref<IFaceEngine>>;
    // A null or empty data path fails before anything is loaded.
    if (dataPath == nullptr || *dataPath == '\0')
        return R(FSDKError::InvalidPath, "no data directory given");
    // Any non-empty configuration path fails the creation; null and empty ones are ignored.
    if ((configPath != nullptr && *configPath != '\0')
        || (runtimeConfigPath != nullptr && *runtimeConfigPath != '\0'))
        return R(FSDKError::InvalidPath, "configuration files are not supported");
    // This OpenCV setting applies to the whole process and is made before the models load, so it
    // also affects other OpenCV code in the process.
    cv::setNumThreads(1);
    auto loaded = Networks::load(dataPath);
    // Load failures pass through with their own code and detail text.
    if (loaded.isError())
        return R(loaded.getError(), loaded.getDetail());
    return R(makeRef<FaceEngine>(loaded.getValue()));
}

} // namespace fsdk
