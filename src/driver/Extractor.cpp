// SPDX-License-Identifier: MIT
// Frame processing of the face driver: monotony test, detection, descriptors, estimations.
#include "Extractor.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <limits>
#include <locale>
#include <memory>
#include <sstream>
#include <vector>

#include "FrameTotals.h"
#include "VectorArchive.h"

namespace BiometryDriverEngineImplementation {

namespace {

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

BiometryDriver::Result Extractor::init(std::map<std::string, std::string>* initParams)
{
    BiometryDriver::Result result = engine.init(initParams);
    if (result.errCode != 0)
        return result;
    const fsdk::Ref<fsdk::IFaceEngine>& faceEngine = engine.getFaceEngine();

    auto detector = faceEngine->createDetector();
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
        result.errCode = BiometryDriver::LOAD_IMAGE_FAILED;
        result.Message = L"Не удалось загрузить изображение";
        return result;
    }
    return getFaceDescriptors(image);
}

BiometryDriver::FaceDescriptorResult Extractor::getFaceDescriptors(const VideoFrame& frame)
{
    if (videoframe::isCompressed(frame.pixelFormat))
        return getFaceDescriptors(const_cast<uint8_t*>(frame.data), frame.bytesUsed);
    // Raw frames go to the engine as pixels, without an encoding on the way:
    // colour as B8G8R8, GREY (infrared cameras) as one channel.
    const cv::Mat pixels = videoframe::toMat(frame);
    if (pixels.empty()) {
        BiometryDriver::FaceDescriptorResult result;
        result.errCode = BiometryDriver::LOAD_IMAGE_FAILED;
        result.Message = L"Не удалось загрузить изображение";
        return result;
    }
    auto holder = std::make_shared<cv::Mat>(pixels);
    const fsdk::Image image(pixels.cols, pixels.rows,
        pixels.channels() == 1 ? fsdk::Image::Format::R8 : fsdk::Image::Format::B8G8R8, pixels.step[0],
        holder->data, holder);
    return getFaceDescriptors(image);
}

BiometryDriver::FaceDescriptorResult Extractor::getFaceDescriptors(fsdk::Image image)
{
    BiometryDriver::FaceDescriptorResult result;
    if (!faceDetector || !warper || !descriptorExtractor) {
        result.errCode = BiometryDriver::INTERNAL_DRIVER_ERROR;
        result.Message = L"Драйвер не инициализирован";
        return result;
    }

    // Monotony test before any network runs, so a covered or dark camera costs
    // next to nothing. It is defined on the colour channels of the frame as
    // four-byte pixels; the sums it needs depend neither on the channel order
    // nor on the fourth byte, so three- and four-byte frames are read where
    // they are, and only grey frames are converted first.
    fsdk::Image converted;
    const fsdk::Image* frame = &image;
    if (fsdk::Image::Format::bytesPerPixel(image.getFormat()) < 3) {
        frame = image.convert(converted, fsdk::Image::Format::B8G8R8X8).isOk() ? &converted : nullptr;
    }
    if (frame != nullptr && frame->getWidth() >= 1 && frame->getHeight() >= 1) {
        const FrameTotals totals = FrameTotals::of(frame->getData(), frame->getWidth(), frame->getHeight(),
            frame->getRowSize(), fsdk::Image::Format::bytesPerPixel(frame->getFormat()));
        const double mean = totals.mean();
        double sd = totals.deviation();
        if (mean > 0.0)
            sd /= mean;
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
        if (!batch || batch->getSize() == 0)
            return result;
        const std::vector<fsdk::Detection>& detections = batch->getDetections(0);
        const std::vector<fsdk::Landmarks5>& landmarks = batch->getLandmarks5(0);
        result.detectionsCount = static_cast<int>(detections.size());
        if (result.detectionsCount == 0)
            return result;

        for (size_t i = 0; i < detections.size(); ++i) {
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
            std::unique_ptr<uint8_t[]> block(new uint8_t[bytes.size()]);
            std::copy(bytes.begin(), bytes.end(), block.get());
            record.descriptorSize = bytes.size();

            makeEstimationsForSingleFace(record, image, detections[i], points);
            record.descriptor = block.get();
            result.data.push_back(record);
            block.release(); // owned by the result from here, freed by faceDescriptorResultDispose
        }
    } catch (const std::exception& e) {
        // Only allocation can get here; the faces already recorded stay with the result.
        result.errCode = BiometryDriver::INTERNAL_DRIVER_ERROR;
        result.Message = L"Внутренняя ошибка драйвера: " + sdkText(e.what());
    }
    return result;
}

void Extractor::faceDescriptorResultDispose(BiometryDriver::FaceDescriptorResult result)
{
    for (BiometryDriver::FaceDescriptorData& record : result.data) {
        if (record.descriptor != nullptr)
            delete[] record.descriptor;
    }
}

void Extractor::makeEstimationsForSingleFace(BiometryDriver::FaceDescriptorData& record, fsdk::Image& image,
    fsdk::Detection detection, fsdk::Landmarks<5> landmarks)
{
    const int seed = static_cast<int>(detection.getScore() * 1000.0f);
    record.estimations.insert({ "rand", makeRandEstimation(seed) });
    record.estimations.insert({ "rgba", makeRGBEstimation(image, detection, landmarks) });
    record.estimations.insert({ "flyf", makeContextEstimation(image, detection) });
}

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

float Extractor::makeRandEstimation(int seed)
{
    getRandEstimator(seed);
    return static_cast<float>((std::rand() % 12000) / 12000.0);
}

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
    // The liveness model judges colour pictures; an infrared camera's grey
    // picture gives it nothing it was trained on, so no score is claimed.
    if (image.getFormat() == fsdk::Image::Format::R8)
        return -1.0f;
    const fsdk::Ref<fsdk::ILivenessRGBEstimator> estimator = getRGBEstimator();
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
