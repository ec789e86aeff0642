// SPDX-License-Identifier: MIT
// The face engine: owns the models of one data directory and creates every working object from them.
#pragma once

#include "Descriptor.h"
#include "DescriptorExtractor.h"
#include "Detector.h"
#include "LivenessContextEstimator.h"
#include "LivenessRGBEstimator.h"
#include "Ref.h"
#include "Result.h"
#include "Warper.h"

namespace fsdk {

class IFaceEngine : public IRefCounted {
public:
    virtual FSDKResultValue<Ref<IDetector>> createDetector() = 0;
    virtual FSDKResultValue<Ref<IWarper>> createWarper() = 0;
    virtual FSDKResultValue<Ref<IDescriptorExtractor>> createExtractor() = 0;
    virtual FSDKResultValue<Ref<IDescriptor>> createDescriptor() = 0;
    virtual FSDKResultValue<Ref<ILivenessRGBEstimator>> createLivenessRGBEstimator() = 0;
    // Needs a model of its own in the data directory; fails with ModelNotAvailable without it.
    virtual FSDKResultValue<Ref<ILivenessContextEstimator>> createLivenessContextEstimator() = 0;
};

// Loads and checks the models under dataPath; a missing or unreadable model
// fails the creation with the file's path in the result's text. The two
// configuration paths are accepted for compatibility and must be null or empty:
// the engine has no configuration files. Inference runs on one thread, so
// the engine never competes with the desktop for more than one core.
FSDKResultValue<Ref<IFaceEngine>> createFaceEngine(
    const char* dataPath, const char* configPath = nullptr, const char* runtimeConfigPath = nullptr);

} // namespace fsdk
