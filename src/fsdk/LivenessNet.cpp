// SPDX-License-Identifier: MIT
// Crop, inference and softmax shared by the liveness estimators.
#include "LivenessNet.h"

#include <algorithm>
#include <cmath>

#include "FaceQuality.h"
#include "ImageMat.h"
#include "NetworkBlob.h"
#include "NetworkInputTap.h"

namespace fsdk {

namespace {

// Computes the live-class probability that both liveness estimators share. It checks the image and
// the box and converts the image to BGR when needed. It then cuts a context crop around the face,
// normalises it and builds a 128x128 tensor. The tensor goes to the input tap and then the
// network, and a softmax is taken over the three outputs. Every OpenCV exception along the way
// becomes InferenceFailed.
constexpr double contextScale = 2.7;
constexpr int inputSize = 128;

} // namespace

FSDKResultValue<float> livenessScore(
    cv::dnn::Net& net, const char* model, const Image& image, const Detection& detection)
{
    using R = FSDKResultValue<float>;
    if (!image.isValid())
        return R(FSDKError::InvalidImage);
    const Rect& box = detection.getRect();
    const cv::Rect frameRect(0, 0, image.getWidth(), image.getHeight());
    // The box must be valid and must overlap the frame somewhere; a box wholly outside it gives an
    // empty intersection.
    if (!box.isValid() || (cv::Rect(box.x, box.y, box.width, box.height) & frameRect).empty())
        return R(FSDKError::InvalidDetection);
    Image bgr = image;
    if (image.getFormat() != Image::Format::B8G8R8 && bgr.convert(bgr, Image::Format::B8G8R8).isError())
        return R(FSDKError::InvalidImageFormat);

    // Example, for a 100x80 box at (500,300) in a 640x480 frame: width 270 and height 216, centre
    // (550,340). x is clamp(415, 0, 370) = 370 and y is clamp(232, 0, 264) = 232, so the crop
    // slides left to stay inside the frame.
    const int width = std::min(frameRect.width, static_cast<int>(std::lround(box.width * contextScale)));
    const int height = std::min(frameRect.height, static_cast<int>(std::lround(box.height * contextScale)));
    const double centreX = box.x + box.width / 2.0;
    const double centreY = box.y + box.height / 2.0;
    const int x
        = std::clamp(static_cast<int>(std::lround(centreX - width / 2.0)), 0, frameRect.width - width);
    const int y
        = std::clamp(static_cast<int>(std::lround(centreY - height / 2.0)), 0, frameRect.height - height);
    try {
        // The crop is a view into bgr's pixels, and the face box is passed in the crop's own
        // coordinates.
        cv::Mat crop = imageAsMat(bgr)(cv::Rect(x, y, width, height));
        facequality::normaliseLivenessCrop(crop, cv::Rect(box.x - x, box.y - y, box.width, box.height));
        const cv::Mat blob = networkBlob(crop, cv::Size(inputSize, inputSize), 1.0, 0.0, false);
        NetworkInputTap::seen(model, blob);
        net.setInput(blob);
        const cv::Mat out = net.forward();
        if (out.total() != 3)
            return R(FSDKError::InferenceFailed, "unexpected output size");
        const float* logits = out.ptr<float>();
        // The largest logit is subtracted before exp, which keeps every exponential at most 1, so
        // large logits cannot overflow and the probability is unchanged.
        const float top = std::max({ logits[0], logits[1], logits[2] });
        double sum = 0.0;
        for (int i = 0; i < 3; ++i)
            sum += std::exp(double(logits[i]) - top);
        const double live = std::exp(double(logits[0]) - top) / sum;
        if (!std::isfinite(live))
            return R(FSDKError::InferenceFailed, "non-finite score");
        return R(static_cast<float>(live));
    } catch (const cv::Exception& e) {
        return R(FSDKError::InferenceFailed, e.msg);
    }
}

} // namespace fsdk
