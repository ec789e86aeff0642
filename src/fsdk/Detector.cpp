// SPDX-License-Identifier: MIT
// Face detection with the box model and five landmarks from the 68-point model.
#include "Detector.h"

#include <algorithm>
#include <cmath>

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "DetectorHeads.h"
#include "FaultInjection.h"
#include "ImageMat.h"
#include "NetworkBlob.h"
#include "NetworkInputTap.h"
#include "Networks.h"

namespace fsdk {

namespace {

constexpr int detectWidth = 320;
constexpr int detectHeight = 240;
constexpr int landmarkSize = 64;
// A face score at or below this is background. The weakest real face in the
// project's test photos (groups/biden_with_another.jpg) scores 0.77.
constexpr float scoreThreshold = 0.7f;
// Overlapping boxes of one face are merged above this overlap (intersection over union).
constexpr float nmsThreshold = 0.3f;

class FaceDetectionBatch final : public RefCounted<IFaceDetectionBatch> {
public:
    std::vector<std::vector<Detection>> detections;
    std::vector<std::vector<Landmarks5>> landmarks;

    size_t getSize() const override { return detections.size(); }
    const std::vector<Detection>& getDetections(size_t i) const override { return detections.at(i); }
    const std::vector<Landmarks5>& getLandmarks5(size_t i) const override { return landmarks.at(i); }
};

Point2f meanPoint(const float* points, std::initializer_list<int> indices, const cv::Rect& crop)
{
    float x = 0.0f;
    float y = 0.0f;
    for (int i : indices) {
        x += points[2 * i];
        y += points[2 * i + 1];
    }
    const float n = static_cast<float>(indices.size());
    return Point2f { crop.x + x / n * crop.width, crop.y + y / n * crop.height };
}

class Detector final : public RefCounted<IDetector> {
public:
    Detector(cv::dnn::Net detectNet, cv::dnn::Net landmarkNet)
        : detectNet(std::move(detectNet))
        , landmarkNet(std::move(landmarkNet))
        , heads(this->detectNet)
    {
    }

    FSDKResultValue<Ref<IFaceDetectionBatch>> detect(const Image* images, const Rect* areas, size_t count,
        uint32_t perImageNum, uint32_t detectionType) override
    {
        using R = FSDKResultValue<Ref<IFaceDetectionBatch>>;
        if (FaultInjection::hit(FaultPoint::Detect))
            return R(FSDKError::Internal, "injected fault");
        if (images == nullptr || areas == nullptr)
            return R(FSDKError::InvalidInput, "no images");
        auto batch = makeRef<FaceDetectionBatch>();
        try {
            for (size_t i = 0; i < count; ++i) {
                std::vector<Detection> found;
                std::vector<Landmarks5> points;
                const FSDKError error = detectOne(
                    images[i], areas[i], perImageNum, (detectionType & DT_LANDMARKS5) != 0, found, points);
                if (error != FSDKError::Ok)
                    return R(error);
                batch->detections.push_back(std::move(found));
                batch->landmarks.push_back(std::move(points));
            }
        } catch (const cv::Exception& e) {
            return R(FSDKError::InferenceFailed, e.msg);
        }
        return R(Ref<IFaceDetectionBatch>(batch));
    }

private:
    FSDKError detectOne(const Image& image, const Rect& area, uint32_t limit, bool withLandmarks,
        std::vector<Detection>& found, std::vector<Landmarks5>& points)
    {
        if (!image.isValid())
            return FSDKError::InvalidImage;
        Image bgr = image;
        if (image.getFormat() != Image::Format::B8G8R8 && bgr.convert(bgr, Image::Format::B8G8R8).isError())
            return FSDKError::InvalidImageFormat;
        const cv::Rect searchArea = cv::Rect(area.x, area.y, area.width, area.height)
            & cv::Rect(0, 0, image.getWidth(), image.getHeight());
        if (searchArea.width <= 0 || searchArea.height <= 0)
            return FSDKError::InvalidRect;
        if (limit == 0)
            return FSDKError::Ok;
        const cv::Mat frame = imageAsMat(bgr)(searchArea);

        // The model wants RGB scaled to about -1..1; swapping after the resize
        // touches only the small picture.
        const cv::Mat blob
            = networkBlob(frame, cv::Size(detectWidth, detectHeight), 1.0 / 128.0, 127.0, true);
        NetworkInputTap::seen(Networks::fileName(Networks::Detect), blob);
        detectNet.setInput(blob);
        std::vector<cv::Rect2d> candidates;
        std::vector<float> candidateScores;
        for (const DetectorHeads::Candidate& c : faceAnchors()) {
            candidates.emplace_back(
                c.x1 * frame.cols, c.y1 * frame.rows, (c.x2 - c.x1) * frame.cols, (c.y2 - c.y1) * frame.rows);
            candidateScores.push_back(c.score);
        }
        std::vector<int> kept; // best score first
        cv::dnn::NMSBoxes(candidates, candidateScores, scoreThreshold, nmsThreshold, kept);

        for (int k : kept) {
            if (found.size() >= limit)
                break;
            const cv::Rect2d& c = candidates[k];
            const int x1 = std::clamp(static_cast<int>(std::lround(c.x)), 0, frame.cols);
            const int y1 = std::clamp(static_cast<int>(std::lround(c.y)), 0, frame.rows);
            const int x2 = std::clamp(static_cast<int>(std::lround(c.x + c.width)), 0, frame.cols);
            const int y2 = std::clamp(static_cast<int>(std::lround(c.y + c.height)), 0, frame.rows);
            if (x2 - x1 < 2 || y2 - y1 < 2)
                continue;
            const cv::Rect box(x1, y1, x2 - x1, y2 - y1);
            found.emplace_back(
                Rect(box.x + searchArea.x, box.y + searchArea.y, box.width, box.height), candidateScores[k]);
            if (withLandmarks)
                points.push_back(landmarksOf(frame, box, searchArea.tl()));
        }
        return FSDKError::Ok;
    }

    // The anchors whose face score passes the threshold, boxes relative to
    // the input, in anchor order: from the head convolutions when the
    // network has the expected tail, else from its "boxes" and "scores".
    std::vector<DetectorHeads::Candidate> faceAnchors()
    {
        if (heads.usable())
            return heads.detect(detectNet, scoreThreshold);
        std::vector<cv::Mat> outputs;
        detectNet.forward(outputs, std::vector<cv::String> { "boxes", "scores" });
        const cv::Mat boxes = outputs[0].reshape(1, static_cast<int>(outputs[0].total() / 4));
        const cv::Mat scores = outputs[1].reshape(1, static_cast<int>(outputs[1].total() / 2));
        std::vector<DetectorHeads::Candidate> found;
        for (int r = 0; r < scores.rows; ++r) {
            const float score = scores.at<float>(r, 1);
            if (!(score > scoreThreshold))
                continue;
            const float* b = boxes.ptr<float>(r);
            found.push_back({ b[0], b[1], b[2], b[3], score });
        }
        return found;
    }

    Landmarks5 landmarksOf(const cv::Mat& frame, const cv::Rect& box, const cv::Point& offset)
    {
        cv::Mat grey;
        cv::cvtColor(frame(box), grey, cv::COLOR_BGR2GRAY);
        const cv::Mat blob = networkBlob(grey, cv::Size(landmarkSize, landmarkSize), 1.0 / 256.0, 0.0, false);
        NetworkInputTap::seen(Networks::fileName(Networks::Landmark), blob);
        landmarkNet.setInput(blob);
        const cv::Mat out = landmarkNet.forward();
        const float* p = out.ptr<float>();
        const cv::Rect crop(box.x + offset.x, box.y + offset.y, box.width, box.height);
        Landmarks5 five;
        five.landmarks[0] = meanPoint(p, { 37, 38, 40, 41 }, crop);
        five.landmarks[1] = meanPoint(p, { 43, 44, 46, 47 }, crop);
        five.landmarks[2] = meanPoint(p, { 30 }, crop);
        five.landmarks[3] = meanPoint(p, { 48, 60 }, crop);
        five.landmarks[4] = meanPoint(p, { 54, 64 }, crop);
        return five;
    }

    cv::dnn::Net detectNet;
    cv::dnn::Net landmarkNet;
    DetectorHeads heads; // after detectNet, which it reads
};

} // namespace

FSDKResultValue<Ref<IDetector>> createDetector(const std::shared_ptr<Networks>& networks)
{
    using R = FSDKResultValue<Ref<IDetector>>;
    auto detectNet = networks->take(Networks::Detect);
    if (detectNet.isError())
        return R(detectNet.getError(), detectNet.getDetail());
    auto landmarkNet = networks->take(Networks::Landmark);
    if (landmarkNet.isError())
        return R(landmarkNet.getError(), landmarkNet.getDetail());
    return R(Ref<IDetector>(makeRef<Detector>(detectNet.getValue(), landmarkNet.getValue())));
}

} // namespace fsdk
