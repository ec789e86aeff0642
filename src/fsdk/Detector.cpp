// SPDX-License-Identifier: MIT
// Face detection with the box model and five landmarks from the 68-point model.
#include "Detector.h"

#include <algorithm>
#include <cmath>

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "DetectorHeads.h"
#include "FaceQuality.h"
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
// project's test photos (the girl in groups/obama_biden_and_another.jpg) scores 0.99;
// what passes is then checked for a face's size, sharpness and landmarks.
constexpr float scoreThreshold = 0.7f;
// Overlapping boxes of one face are merged above this overlap (intersection over union).
constexpr float nmsThreshold = 0.3f;
// The second look at a frame without a face, turned both ways by this much.
constexpr double turnDegrees = 25.0;
// Frames smaller than this (either side) get no second look.
constexpr int minTurnedFrame = 64;
// Landmarks of a face tilted more than this are found again on the face turned upright.
constexpr double minCorrectedTilt = 15.0;
// How far (mean distance over the five points, in eye distances) the landmarks may follow a
// moved box. Real faces in the camera-like test frames move theirs by 0.15 at most, coarse noise
// that the box model takes for a face by 0.2 and more.
constexpr double maxLandmarkDrift = 0.18;
// Whatever the frame's size, a box smaller than this is no face.
constexpr int minFaceFloor = 8;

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
        bool doubtful = false;
        std::vector<Found> faces = facesIn(frame, limit, &doubtful);
        if (faces.empty() && doubtful && frame.cols >= minTurnedFrame && frame.rows >= minTurnedFrame) {
            // A head tilted well to one side can fail the landmark checks; the frame turned
            // against the tilt shows the face upright. Only frames where the box model saw a
            // face that the landmarks did not confirm pay for these passes.
            for (const double angle : { turnDegrees, -turnDegrees }) {
                faces = turnedFacesIn(frame, angle, limit);
                if (!faces.empty())
                    break;
            }
        }
        for (const Found& f : faces) {
            found.emplace_back(
                Rect(f.box.x + searchArea.x, f.box.y + searchArea.y, f.box.width, f.box.height), f.score);
            if (withLandmarks) {
                Landmarks5 five = f.landmarks;
                for (Point2f& point : five.landmarks) {
                    point.x += static_cast<float>(searchArea.x);
                    point.y += static_cast<float>(searchArea.y);
                }
                points.push_back(five);
            }
        }
        return FSDKError::Ok;
    }

    struct Found {
        cv::Rect box; // in the searched picture
        float score = 0.0f;
        Landmarks5 landmarks; // in the searched picture
    };

    // The faces in a picture, best score first: the box model's candidates that are large
    // enough, sharp enough when small, and whose landmarks fall where a face has them and stay
    // there when the box moves.
    // doubtful, when given, tells whether a candidate failed only the landmark checks.
    std::vector<Found> facesIn(const cv::Mat& frame, uint32_t limit, bool* doubtful = nullptr)
    {
        // The model wants RGB scaled to about -1..1; swapping after the resize
        // touches only the small picture. A dark frame is stretched first.
        cv::Mat small;
        cv::resize(frame, small, cv::Size(detectWidth, detectHeight), 0, 0, cv::INTER_LINEAR);
        const cv::Mat blob = networkBlob(facequality::liftedForDetection(small),
            cv::Size(detectWidth, detectHeight), 1.0 / 128.0, 127.0, true);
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

        const int shorter = std::min(frame.cols, frame.rows);
        const int minSize = std::max(minFaceFloor,
            shorter >= facequality::minFaceSizeFrame
                ? facequality::minFaceSize
                : facequality::minFaceSize * shorter / facequality::minFaceSizeFrame);
        std::vector<Found> faces;
        for (int k : kept) {
            if (faces.size() >= limit)
                break;
            const cv::Rect2d& c = candidates[k];
            const int x1 = std::clamp(static_cast<int>(std::lround(c.x)), 0, frame.cols);
            const int y1 = std::clamp(static_cast<int>(std::lround(c.y)), 0, frame.rows);
            const int x2 = std::clamp(static_cast<int>(std::lround(c.x + c.width)), 0, frame.cols);
            const int y2 = std::clamp(static_cast<int>(std::lround(c.y + c.height)), 0, frame.rows);
            if (x2 - x1 < minSize || y2 - y1 < minSize)
                continue;
            Found face;
            face.box = cv::Rect(x1, y1, x2 - x1, y2 - y1);
            if (face.box.width < minSize * 3 / 2 && !facequality::sharpEnough(frame(face.box)))
                continue;
            face.score = candidateScores[k];
            face.landmarks = uprightLandmarksOf(frame, face.box);
            if (!facequality::plausibleLandmarks(
                    Rect(face.box.x, face.box.y, face.box.width, face.box.height), face.landmarks)
                || !steadyLandmarks(frame, face)) {
                if (doubtful != nullptr)
                    *doubtful = true;
                continue;
            }
            faces.push_back(face);
        }
        return faces;
    }

    // The faces of the picture turned by angle degrees (counter-clockwise) about its centre,
    // mapped back: the same box size about the mapped centre, the landmarks point by point.
    std::vector<Found> turnedFacesIn(const cv::Mat& frame, double angle, uint32_t limit)
    {
        const cv::Point2f centre(frame.cols / 2.0f, frame.rows / 2.0f);
        const cv::Mat turn = cv::getRotationMatrix2D(centre, angle, 1.0);
        cv::Mat turned;
        cv::warpAffine(frame, turned, turn, frame.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        cv::Mat back;
        cv::invertAffineTransform(turn, back);
        const cv::Rect whole(0, 0, frame.cols, frame.rows);
        std::vector<Found> faces = facesIn(turned, limit);
        for (Found& f : faces) {
            const cv::Point2d c = mapPoint(back, f.box.x + f.box.width / 2.0, f.box.y + f.box.height / 2.0);
            f.box = cv::Rect(static_cast<int>(std::lround(c.x - f.box.width / 2.0)),
                        static_cast<int>(std::lround(c.y - f.box.height / 2.0)), f.box.width, f.box.height)
                & whole;
            for (Point2f& point : f.landmarks.landmarks) {
                const cv::Point2d q = mapPoint(back, point.x, point.y);
                point = Point2f { static_cast<float>(q.x), static_cast<float>(q.y) };
            }
        }
        faces.erase(std::remove_if(faces.begin(), faces.end(),
                        [](const Found& f) { return f.box.width < 2 || f.box.height < 2; }),
            faces.end());
        return faces;
    }

    // Whether the landmarks stay on the face when the box moves: the landmark model finds a
    // real face's eyes, nose and mouth wherever they are in its input, while on a pattern
    // that only resembles a face it draws an average face into the box, which moves with it.
    // The box is moved down by a tenth of its height and sideways by 15 % of its width, each
    // way; the points may move by maxLandmarkDrift eye distances on average.
    bool steadyLandmarks(const cv::Mat& frame, const Found& face)
    {
        const Point2f* p = face.landmarks.landmarks;
        const double eyes = std::hypot(p[1].x - p[0].x, p[1].y - p[0].y);
        if (!(eyes > 0.0))
            return false;
        const cv::Rect whole(0, 0, frame.cols, frame.rows);
        double moved = 0.0;
        for (const int side : { -1, 1 }) {
            const cv::Rect box = cv::Rect(face.box.x + side * face.box.width * 15 / 100,
                                     face.box.y + face.box.height / 10, face.box.width, face.box.height)
                & whole;
            if (box.width < 2 || box.height < 2)
                return false;
            const Landmarks5 other = uprightLandmarksOf(frame, box);
            for (int i = 0; i < 5; ++i)
                moved += std::hypot(other.landmarks[i].x - p[i].x, other.landmarks[i].y - p[i].y);
        }
        return moved / 10.0 / eyes < maxLandmarkDrift;
    }

    static cv::Point2d mapPoint(const cv::Mat& affine, double x, double y)
    {
        const double* m = affine.ptr<double>();
        return cv::Point2d(m[0] * x + m[1] * y + m[2], m[3] * x + m[4] * y + m[5]);
    }

    // Landmarks of the face in box; for a tilted head they are found again on the box turned
    // upright, where the landmark model places them far better.
    Landmarks5 uprightLandmarksOf(const cv::Mat& frame, const cv::Rect& box)
    {
        const Landmarks5 first = landmarksOf(frame, box);
        const double tilt = facequality::eyeLineDegrees(first);
        if (std::abs(tilt) < minCorrectedTilt)
            return first;
        // Turn a square about the box centre, large enough to hold the turned box.
        const cv::Point2f centre(box.x + box.width / 2.0f, box.y + box.height / 2.0f);
        const cv::Mat turn = cv::getRotationMatrix2D(centre, tilt, 1.0);
        const int side = static_cast<int>(std::ceil(std::hypot(box.width, box.height)));
        cv::Mat shift = turn.clone();
        shift.at<double>(0, 2) += side / 2.0 - centre.x;
        shift.at<double>(1, 2) += side / 2.0 - centre.y;
        cv::Mat upright;
        cv::warpAffine(frame, upright, shift, cv::Size(side, side), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        const cv::Rect uprightBox((side - box.width) / 2, (side - box.height) / 2, box.width, box.height);
        Landmarks5 five = landmarksOf(upright, uprightBox);
        cv::Mat back;
        cv::invertAffineTransform(shift, back);
        for (Point2f& point : five.landmarks) {
            const cv::Point2d q = mapPoint(back, point.x, point.y);
            point = Point2f { static_cast<float>(q.x), static_cast<float>(q.y) };
        }
        return five;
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

    // Five landmarks of the face in box (frame pixels).
    Landmarks5 landmarksOf(const cv::Mat& frame, const cv::Rect& box)
    {
        cv::Mat grey;
        cv::cvtColor(frame(box), grey, cv::COLOR_BGR2GRAY);
        const cv::Mat blob = networkBlob(grey, cv::Size(landmarkSize, landmarkSize), 1.0 / 256.0, 0.0, false);
        NetworkInputTap::seen(Networks::fileName(Networks::Landmark), blob);
        landmarkNet.setInput(blob);
        const cv::Mat out = landmarkNet.forward();
        const float* p = out.ptr<float>();
        Landmarks5 five;
        five.landmarks[0] = meanPoint(p, { 37, 38, 40, 41 }, box);
        five.landmarks[1] = meanPoint(p, { 43, 44, 46, 47 }, box);
        five.landmarks[2] = meanPoint(p, { 30 }, box);
        five.landmarks[3] = meanPoint(p, { 48, 60 }, box);
        five.landmarks[4] = meanPoint(p, { 54, 64 }, box);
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
