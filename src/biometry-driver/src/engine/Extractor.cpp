// SPDX-License-Identifier: MIT
// Frame processing of the face driver: monotony test, detection, descriptors, estimations.
#include "Extractor.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <limits>
#include <locale>
#include <memory>
#include <sstream>
#include <vector>

#include "VectorArchive.h"

namespace BiometryDriverEngineImplementation {

namespace {

// Three 8-bit channels sum to 0 to 765, so 766 distinct sums.
constexpr int channelSums = 3 * 255 + 1;

// Classic locale for a "." point, then widened for the driver's wide messages.
std::wstring fixed6(double value)
{
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << std::fixed << std::setprecision(6) << value;
    return _utf8_converter.from_bytes(text.str());
}

std::wstring sdkText(const std::string& utf8)
{
    return _utf8_converter.from_bytes(utf8);
}

} // namespace

// The engine starts first, then the detector, warper and descriptor extractor in turn; the first
// failure returns INTERNAL_DRIVER_ERROR with the SDK's text and leaves the later members empty,
// which getFaceDescriptors then refuses.
BiometryDriver::Result Extractor::init(std::map<std::string, std::string>* initParams)
{
    BiometryDriver::Result result = engine.init(initParams);
    if (result.errCode != 0)
        return result;
    const fsdk::Ref<fsdk::IFaceEngine>& faceEngine = engine.getFaceEngine();

    auto detector = faceEngine->createDetector();
    // Both an error result and a null value count as failure.
    if (detector.isError()) {
        result.errCode = BiometryDriver::INTERNAL_DRIVER_ERROR;
        result.Message
            = L"Не удалось создать экземпляр fsdk::IDetector; FSDKError = " + sdkText(detector.what());
        return result;
    }
    faceDetector = detector.getValue();
    if (!faceDetector) {
        result.errCode = BiometryDriver::INTERNAL_DRIVER_ERROR;
        result.Message = L"Не удалось создать экземпляр fsdk::IDetector; faceDetector == null";
        return result;
    }

    auto createdWarper = faceEngine->createWarper();
    if (createdWarper.isError()) {
        result.errCode = BiometryDriver::INTERNAL_DRIVER_ERROR;
        result.Message
            = L"Не удалось создать экземпляр fsdk::IWarper; FSDKError = " + sdkText(createdWarper.what());
        return result;
    }
    warper = createdWarper.getValue();
    if (!warper) {
        result.errCode = BiometryDriver::INTERNAL_DRIVER_ERROR;
        result.Message = L"Не удалось создать экземпляр fsdk::IWarper; warper == null";
        return result;
    }

    auto extractor = faceEngine->createExtractor();
    if (extractor.isError()) {
        result.errCode = BiometryDriver::INTERNAL_DRIVER_ERROR;
        result.Message = L"Не удалось создать экземпляр fsdk::IDescriptorExtractor; FSDKError = "
            + sdkText(extractor.what());
        return result;
    }
    descriptorExtractor = extractor.getValue();
    if (!descriptorExtractor) {
        result.errCode = BiometryDriver::INTERNAL_DRIVER_ERROR;
        result.Message
            = L"Не удалось создать экземпляр fsdk::IDescriptorExtractor; descriptorExtractor == null";
        return result;
    }
    return result;
}

BiometryDriver::FaceDescriptorResult Extractor::getFaceDescriptors(uint8_t* data, size_t size)
{
    BiometryDriver::FaceDescriptorResult result;
    fsdk::Image image;
    // The decoder counts bytes in 32 bits; larger input is refused rather than cut short.
    if (size > std::numeric_limits<uint32_t>::max()
        || image.loadFromMemory(data, static_cast<uint32_t>(size)).isError()) {
        // Any load failure or oversized input gives LOAD_IMAGE_FAILED with no faces.
        result.errCode = BiometryDriver::LOAD_IMAGE_FAILED;
        result.Message = L"Не удалось загрузить изображение";
        return result;
    }
    // The decoded image goes to the overload below by value.
    return getFaceDescriptors(image);
}

BiometryDriver::FaceDescriptorResult Extractor::getFaceDescriptors(fsdk::Image image)
{
    BiometryDriver::FaceDescriptorResult result;
    // Guards against a frame before init or after a failed init.
    if (!faceDetector || !warper || !descriptorExtractor) {
        result.errCode = BiometryDriver::INTERNAL_DRIVER_ERROR;
        result.Message = L"Драйвер не инициализирован";
        return result;
    }

    // Monotony test on a four-byte-per-pixel copy, before any network runs, so
    // a covered or dark camera costs next to nothing.
    fsdk::Image converted;
    // If conversion fails or yields an empty image, the test is skipped and detection runs anyway.
    if (image.convert(converted, fsdk::Image::Format::B8G8R8X8).isOk() && converted.getWidth() >= 1
        && converted.getHeight() >= 1) {
        const int w = converted.getWidth();
        const int h = converted.getHeight();
        // One walk counts how often each channel sum c0 + c1 + c2 (0 to 765)
        // occurs; the mean and the deviation of the grey levels g = c / 3 around
        // it then come from those counts. Four tables let neighbouring pixels of
        // a flat frame count without waiting on each other.
        std::vector<uint32_t> counts(4 * channelSums, 0);
        // Rows are addressed through getRowSize, which may exceed four bytes times the width; only
        // bytes 0 to 2 of a pixel are summed, the fourth is ignored.
        for (int y = 0; y < h; ++y) {
            const uint8_t* row = converted.getData() + static_cast<size_t>(y) * converted.getRowSize();
            int x = 0;
            // Pixel k of each group of four goes to table k; the last width % 4 pixels of a row go
            // to table 0, so a width of 10 puts pixels 8 and 9 there.
            for (; x + 4 <= w; x += 4) {
                const uint8_t* p = row + 4 * x;
                ++counts[p[0] + p[1] + p[2]];
                ++counts[channelSums + p[4] + p[5] + p[6]];
                ++counts[2 * channelSums + p[8] + p[9] + p[10]];
                ++counts[3 * channelSums + p[12] + p[13] + p[14]];
            }
            for (; x < w; ++x)
                ++counts[row[4 * x] + row[4 * x + 1] + row[4 * x + 2]];
        }
        // 64 bits because the weighted sum reaches 765 times the pixel count.
        uint64_t sumC = 0;
        std::array<uint64_t, channelSums> pixelsWithSum {};
        for (int c = 0; c < channelSums; ++c) {
            pixelsWithSum[c] = uint64_t(counts[c]) + counts[channelSums + c] + counts[2 * channelSums + c]
                + counts[3 * channelSums + c];
            sumC += pixelsWithSum[c] * static_cast<uint64_t>(c);
        }
        const double pixels = static_cast<double>(w) * static_cast<double>(h);
        // The mean grey level is the total of all channels over three per pixel: a frame of pixels
        // (30, 30, 30) has c = 90 and mean 30.
        const double mean = static_cast<double>(sumC) / (3.0 * pixels);
        double squares = 0.0;
        for (int c = 0; c < channelSums; ++c) {
            if (pixelsWithSum[c] != 0) {
                // c / 3 is integer division, so each sum counts as the grey level rounded down: c
                // = 100 counts as 33.
                const double d = (c / 3) - mean;
                squares += static_cast<double>(pixelsWithSum[c]) * d * d;
            }
        }
        // The deviation over all pixels, divided by the mean to make it relative when the mean is
        // above zero; the flat frame of 30 gives 0 and is refused.
        double sd = std::sqrt(squares / pixels);
        if (mean > 0.0)
            sd /= mean;
        // Either too little spread for its brightness or too dark a frame is refused before any
        // network runs.
        if (sd < minRelativeDeviation || mean < minMeanBrightness) {
            result.errCode = BiometryDriver::IMAGE_IS_MONOTONIC;
            result.Message = L"Изображение монотонное. Среднее значение " + fixed6(mean)
                + L", относительное стандартное отклонение " + fixed6(sd);
            return result;
        }
    }

    try {
        const fsdk::Rect area = image.getRect();
        auto detected
            = faceDetector->detect(&image, &area, 1, maxDetections, fsdk::DT_BBOX | fsdk::DT_LANDMARKS5);
        if (detected.isError()) {
            result.errCode = BiometryDriver::INTERNAL_DRIVER_ERROR;
            result.Message
                = L"Процедура детектирования лиц не выполнена; FSDKError = " + sdkText(detected.what());
            return result;
        }
        const fsdk::Ref<fsdk::IFaceDetectionBatch>& batch = detected.getValue();
        // No batch or no faces: the result keeps its default error code and no data.
        if (!batch || batch->getSize() == 0)
            return result;
        const std::vector<fsdk::Detection>& detections = batch->getDetections(0);
        const std::vector<fsdk::Landmarks5>& landmarks = batch->getLandmarks5(0);
        result.detectionsCount = static_cast<int>(detections.size());
        if (result.detectionsCount == 0)
            return result;

        for (size_t i = 0; i < detections.size(); ++i) {
            // A detection without its landmarks gets default-constructed ones.
            const fsdk::Landmarks5 points = i < landmarks.size() ? landmarks[i] : fsdk::Landmarks5();
            BiometryDriver::FaceDescriptorData record;
            record.detectionScore = detections[i].getScore();
            const fsdk::Rect& box = detections[i].getRect();
            record.rect = BiometryDriver::Rect { box.x, box.y, box.width, box.height };

            fsdk::Image warped;
            const fsdk::Transformation transformation = warper->createTransformation(detections[i], points);
            auto warpResult = warper->warp(image, transformation, warped);
            if (warpResult.isError()) {
                result.errCode = BiometryDriver::INTERNAL_DRIVER_ERROR;
                result.Message
                    = L"Не удалось выполнить процедуру warp; FSDKError = " + sdkText(warpResult.what());
                // break keeps the faces already recorded and skips the rest; the error stays on
                // the frame.
                break;
            }

            auto createdDescriptor = engine.getFaceEngine()->createDescriptor();
            if (createdDescriptor.isError()) {
                result.errCode = BiometryDriver::INTERNAL_DRIVER_ERROR;
                result.Message = L"Не удалось создать экземпляр fsdk::IDescriptor; FSDKError = "
                    + sdkText(createdDescriptor.what());
                break;
            }
            const fsdk::Ref<fsdk::IDescriptor> descriptor = createdDescriptor.getValue();
            if (!descriptor) {
                result.errCode = BiometryDriver::CREATE_FACE_DESCRIPTOR_FAILED;
                result.Message = L"Не удалось создать экземпляр fsdk::IDescriptor; descriptor == null";
                break;
            }

            auto extracted = descriptorExtractor->extract(warped, descriptor.get());
            if (extracted.isError()) {
                result.errCode = BiometryDriver::EXTRACT_FACE_DESCRIPTOR_FAILED;
                result.Message = L"Не удалось получить дескриптор изображения лица. FSDKError = "
                    + sdkText(extracted.what());
                break;
            }

            std::vector<uint8_t> bytes;
            VectorArchive archive(bytes);
            if (descriptor->save(&archive, 0).isError()) {
                // The face still goes out, with what was written; the error stays on the frame.
                result.errCode = BiometryDriver::INTERNAL_DRIVER_ERROR;
                result.Message = L"Не удалось выгрузить дескриптор изображения лица.";
            }
            // The bytes move to a heap block that the unique_ptr frees if the estimations or
            // push_back throw before the release below.
            std::unique_ptr<uint8_t[]> block(new uint8_t[bytes.size()]);
            std::copy(bytes.begin(), bytes.end(), block.get());
            record.descriptorSize = bytes.size();

            // The estimations run before the descriptor pointer is stored in the record.
            makeEstimationsForSingleFace(record, image, detections[i], points);
            record.descriptor = block.get();
            result.data.push_back(record);
            block.release(); // owned by the result from here, freed by faceDescriptorResultDispose
        }
    } catch (const std::exception& e) {
        // Only allocation can get here; the faces already recorded stay with the result.
        result.errCode = BiometryDriver::INTERNAL_DRIVER_ERROR;
        // The SDK's text is widened into the message.
        result.Message = L"Внутренняя ошибка драйвера: " + sdkText(e.what());
    }
    return result;
}

// result is a copy whose descriptor pointers are the caller's, so each result must be disposed
// exactly once, and those pointers are dead afterwards.
void Extractor::faceDescriptorResultDispose(BiometryDriver::FaceDescriptorResult result)
{
    for (BiometryDriver::FaceDescriptorData& record : result.data) {
        if (record.descriptor != nullptr)
            delete[] record.descriptor;
    }
}

// The seed is the score times 1000, truncated: 0.875 gives 875. insert does not overwrite a key
// that is already in the map.
void Extractor::makeEstimationsForSingleFace(BiometryDriver::FaceDescriptorData& record, fsdk::Image& image,
    fsdk::Detection detection, fsdk::Landmarks<5> landmarks)
{
    const int seed = static_cast<int>(detection.getScore() * 1000.0f);
    record.estimations.insert({ "rand", makeRandEstimation(seed) });
    record.estimations.insert({ "rgba", makeRGBEstimation(image, detection, landmarks) });
    record.estimations.insert({ "flyf", makeContextEstimation(image, detection) });
}

// Seeds only while randSeed is 0, so the first non-zero seed stays for the driver's life and later
// seeds are ignored; a seed of 0 leaves randSeed 0, and the next call seeds again.
int Extractor::getRandEstimator(int seed)
{
    if (randSeed != 0)
        return randSeed;
    initRandEstimator(seed);
    return randSeed;
}

void Extractor::initRandEstimator(int seed)
{
    randSeed = seed;
    std::srand(static_cast<unsigned>(seed));
}

// std::rand is process-wide; the value lies in [0, 1) in steps of 1/12000, 6000 giving 0.5.
float Extractor::makeRandEstimation(int seed)
{
    getRandEstimator(seed);
    return static_cast<float>((std::rand() % 12000) / 12000.0);
}

// Created on first use; a failed creation leaves the member empty, so the next call tries again.
fsdk::Ref<fsdk::ILivenessRGBEstimator> Extractor::getRGBEstimator()
{
    if (!rgbEstimator)
        initRGBEstimator();
    return rgbEstimator;
}

void Extractor::initRGBEstimator()
{
    auto created = engine.getFaceEngine()->createLivenessRGBEstimator();
    if (created.isError()) {
        std::cerr << "Failed to create Liveness RGB estimator instance. Reason: " << created.what()
                  << std::endl;
        return;
    }
    rgbEstimator = created.getValue();
}

float Extractor::makeRGBEstimation(
    fsdk::Image& image, fsdk::Detection detection, fsdk::Landmarks<5> landmarks)
{
    const fsdk::Ref<fsdk::ILivenessRGBEstimator> estimator = getRGBEstimator();
    // -1 means no estimator could be created, -2 that estimation failed.
    if (!estimator)
        return -1.0f;
    fsdk::LivenessRGBEstimation estimation;
    auto estimated = estimator->estimate(image, detection, landmarks, estimation, -1.0f);
    if (estimated.isError()) {
        std::cerr << "Failed to estimate Liveness RGB. Reason: " << estimated.what() << std::endl;
        return -2.0f;
    }
    return estimation.score;
}

// Created on first use and retried after a failed creation, like the RGB estimator.
fsdk::Ref<fsdk::ILivenessContextEstimator> Extractor::getContextEstimator()
{
    if (!contextEstimator)
        initContextEstimator();
    return contextEstimator;
}

void Extractor::initContextEstimator()
{
    auto created = engine.getFaceEngine()->createLivenessContextEstimator();
    if (created.isError()) {
        std::cerr << "Failed to create Liveness Context estimator instance. Reason: " << created.what()
                  << std::endl;
        return;
    }
    contextEstimator = created.getValue();
}

float Extractor::makeContextEstimation(fsdk::Image& image, fsdk::Detection detection)
{
    const fsdk::Ref<fsdk::ILivenessContextEstimator> estimator = getContextEstimator();
    // The same -1 and -2 returns as the RGB estimation.
    if (!estimator)
        return -1.0f;
    fsdk::LivenessContextEstimation estimation;
    auto estimated = estimator->estimate(image, detection, estimation);
    if (estimated.isError()) {
        std::cerr << "Failed to estimate Liveness Context. Reason: " << estimated.what() << std::endl;
        return -2.0f;
    }
    return estimation.score;
}

} // namespace BiometryDriverEngineImplementation
