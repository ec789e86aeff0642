// SPDX-License-Identifier: MIT
// The face driver on our face engine: frame in, per-face boxes, descriptors and estimations out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "AbstractExtractor.h"
#include "BiometryDriverErrors.h"
#include "BiometryDriverTypes.h"
#include "EngineCommon.h"
#include "FaceEngine.h"

namespace BiometryDriverEngineImplementation {

// Private inheritance: outside the class and its friends an Extractor* does not convert to
// AbstractExtractor*, though the overrides below still fill its virtual slots.
class Extractor : private BiometryDriver::AbstractExtractor {
public:
    static constexpr uint32_t maxDetections = 10;
    // The monotony test: frames darker or flatter than this hold no usable face.
    static constexpr double minMeanBrightness = 10.0;
    static constexpr double minRelativeDeviation = 0.05;

    // Declaring the copy operations deleted also leaves out the implicit move ones, so an
    // Extractor can be neither copied nor moved.
    Extractor() = default;
    ~Extractor() = default;
    Extractor(const Extractor&) = delete;
    Extractor& operator=(const Extractor&) = delete;

    BiometryDriver::Result init(std::map<std::string, std::string>* initParams) override;
    BiometryDriver::FaceDescriptorResult getFaceDescriptors(uint8_t* data, size_t size) override;
    void faceDescriptorResultDispose(BiometryDriver::FaceDescriptorResult result) override;
    BiometryDriver::FaceDescriptorResult getFaceDescriptors(const VideoFrame& frame) override;

    // Not an override: an overload that takes an fsdk::Image directly.
    BiometryDriver::FaceDescriptorResult getFaceDescriptors(fsdk::Image image);
    // The detection and landmarks are passed by value; the image is passed by non-const reference.
    void makeEstimationsForSingleFace(BiometryDriver::FaceDescriptorData& record, fsdk::Image& image,
        fsdk::Detection detection, fsdk::Landmarks<5> landmarks);

    // The random, RGB and context estimators each have a get, an init and a make method, with a
    // member below holding their state.
    int getRandEstimator(int seed);
    void initRandEstimator(int seed);
    float makeRandEstimation(int seed);

    fsdk::Ref<fsdk::ILivenessRGBEstimator> getRGBEstimator();
    void initRGBEstimator();
    float makeRGBEstimation(fsdk::Image& image, fsdk::Detection detection, fsdk::Landmarks<5> landmarks);

    fsdk::Ref<fsdk::ILivenessContextEstimator> getContextEstimator();
    void initContextEstimator();
    float makeContextEstimation(fsdk::Image& image, fsdk::Detection detection);

private:
    // Declared before the handles, so it is built before them and destroyed after them.
    EngineBase engine;
    fsdk::Ref<fsdk::IDetector> faceDetector;
    fsdk::Ref<fsdk::IWarper> warper;
    fsdk::Ref<fsdk::IDescriptorExtractor> descriptorExtractor;
    int randSeed = 0;
    fsdk::Ref<fsdk::ILivenessRGBEstimator> rgbEstimator;
    fsdk::Ref<fsdk::ILivenessContextEstimator> contextEstimator;
};

} // namespace BiometryDriverEngineImplementation
