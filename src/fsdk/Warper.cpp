// SPDX-License-Identifier: MIT
// Similarity alignment of a face onto the descriptor model's five reference points.
#include "Warper.h"

#include <opencv2/imgproc.hpp>

#include "FaceQuality.h"
#include "FaultInjection.h"
#include "ImageMat.h"

namespace fsdk {

namespace {

// Where the descriptor model was trained to see the eyes, nose tip and mouth
// corners in its 112x112 input.
constexpr double reference[5][2] = {
    { 38.2946, 51.6963 },
    { 73.5318, 51.5014 },
    { 56.0252, 71.7366 },
    { 41.5493, 92.3655 },
    { 70.7299, 92.2041 },
};

class Warper final : public RefCounted<IWarper> {
public:
    Transformation createTransformation(const Detection&, const Landmarks5& landmarks) const override
    {
        // Closed-form least squares for u = a x - b y + tx, v = b x + a y + ty.
        double mx = 0, my = 0, mu = 0, mv = 0;
        for (int i = 0; i < 5; ++i) {
            mx += landmarks.landmarks[i].x;
            my += landmarks.landmarks[i].y;
            mu += reference[i][0];
            mv += reference[i][1];
        }
        mx /= 5;
        my /= 5;
        mu /= 5;
        mv /= 5;
        double norm = 0, sa = 0, sb = 0;
        for (int i = 0; i < 5; ++i) {
            const double x = landmarks.landmarks[i].x - mx;
            const double y = landmarks.landmarks[i].y - my;
            const double u = reference[i][0] - mu;
            const double v = reference[i][1] - mv;
            norm += x * x + y * y;
            sa += x * u + y * v;
            sb += x * v - y * u;
        }
        Transformation t;
        if (!(norm > 1e-9))
            return t; // all five points in one place: no alignment possible
        const double a = sa / norm;
        const double b = sb / norm;
        t.m[0] = a;
        t.m[1] = -b;
        t.m[2] = mu - a * mx + b * my;
        t.m[3] = b;
        t.m[4] = a;
        t.m[5] = mv - b * mx - a * my;
        return t;
    }

    FSDKResult warp(const Image& image, const Transformation& transformation, Image& warped) const override
    {
        if (FaultInjection::hit(FaultPoint::Warp))
            return FSDKResult(FSDKError::Internal, "injected fault");
        if (!image.isValid())
            return FSDKResult(FSDKError::InvalidImage);
        if (!transformation.isValid())
            return FSDKResult(FSDKError::InvalidTransformation);
        Image bgr = image;
        if (image.getFormat() != Image::Format::B8G8R8 && bgr.convert(bgr, Image::Format::B8G8R8).isError())
            return FSDKResult(FSDKError::InvalidImageFormat);
        try {
            const cv::Mat matrix(2, 3, CV_64F, const_cast<double*>(transformation.m));
            cv::Mat out;
            cv::warpAffine(imageAsMat(bgr), out, matrix, cv::Size(warpedSize, warpedSize), cv::INTER_LINEAR,
                cv::BORDER_CONSTANT, cv::Scalar());
            facequality::conditionAlignedFace(out);
            warped = imageFromMat(out, Image::Format::B8G8R8);
        } catch (const cv::Exception& e) {
            return FSDKResult(FSDKError::Internal, e.msg);
        }
        return FSDKResult();
    }
};

} // namespace

FSDKResultValue<Ref<IWarper>> createWarper()
{
    return FSDKResultValue<Ref<IWarper>>(Ref<IWarper>(makeRef<Warper>()));
}

} // namespace fsdk
