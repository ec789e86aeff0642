// SPDX-License-Identifier: MIT
// Descriptor extraction with the 512-value feature model.
#include "DescriptorExtractor.h"

#include <cmath>

#include <opencv2/dnn.hpp>

#include "FaultInjection.h"
#include "ImageMat.h"
#include "NetworkBlob.h"
#include "NetworkInputTap.h"
#include "Networks.h"
#include "Warper.h"

namespace fsdk {

namespace {

class DescriptorExtractor final : public RefCounted<IDescriptorExtractor> {
public:
    explicit DescriptorExtractor(cv::dnn::Net net)
        : net(std::move(net))
    {
    }

    // Checks run in this order: injected fault, missing descriptor, then an image that is invalid
    // or not warpedSize on both sides.
    FSDKResult extract(const Image& warped, IDescriptor* descriptor) override
    {
        if (FaultInjection::hit(FaultPoint::Extract))
            return FSDKResult(FSDKError::Internal, "injected fault");
        if (descriptor == nullptr)
            return FSDKResult(FSDKError::InvalidDescriptor, "no descriptor");
        if (!warped.isValid() || warped.getWidth() != IWarper::warpedSize
            || warped.getHeight() != IWarper::warpedSize)
            return FSDKResult(FSDKError::InvalidImage, "not a warped face");
        Image bgr = warped;
        // Another format is converted on the copy. A failed conversion returns InvalidImageFormat
        // without running the network.
        if (warped.getFormat() != Image::Format::B8G8R8 && bgr.convert(bgr, Image::Format::B8G8R8).isError())
            return FSDKResult(FSDKError::InvalidImageFormat);
        try {
            // The blob is built with a 1/128 scale, a 127 mean and a channel swap. The network's
            // input is passed to NetworkInputTap before inference.
            const cv::Mat blob = networkBlob(imageAsMat(bgr), cv::Size(), 1.0 / 128.0, 127.0, true);
            NetworkInputTap::seen(Networks::fileName(Networks::Feature), blob);
            net.setInput(blob);
            const cv::Mat out = net.forward();
            // The output size is checked before reading, so fewer than 512 outputs are never read
            // past their end.
            if (out.total() != IDescriptor::length)
                return FSDKResult(FSDKError::InferenceFailed, "unexpected output size");
            const float* values = out.ptr<float>();
            // The 512 squares are summed in double to keep rounding small.
            double sum = 0.0;
            for (uint32_t i = 0; i < IDescriptor::length; ++i)
                sum += double(values[i]) * values[i];
            const double norm = std::sqrt(sum);
            // Written as !(norm > 0) so that a NaN norm also fails; an all-zero output fails here
            // too.
            if (!(norm > 0.0) || !std::isfinite(norm))
                return FSDKResult(FSDKError::InferenceFailed, "descriptor of zero length");
            float unit[IDescriptor::length];
            for (uint32_t i = 0; i < IDescriptor::length; ++i)
                unit[i] = static_cast<float>(values[i] / norm);
            return descriptor->setDescriptor(unit, IDescriptor::length);
        } catch (const cv::Exception& e) {
            return FSDKResult(FSDKError::InferenceFailed, e.msg);
        }
    }

private:
    cv::dnn::Net net;
};

} // namespace

FSDKResultValue<Ref<IDescriptorExtractor>> createDescriptorExtractor(
    const std::shared_ptr<Networks>& networks)
{
    using R = FSDKResultValue<Ref<IDescriptorExtractor>>;
    // A failure to take the feature network is returned with its error and detail, and no
    // extractor is made.
    auto net = networks->take(Networks::Feature);
    if (net.isError())
        return R(net.getError(), net.getDetail());
    return R(Ref<IDescriptorExtractor>(makeRef<DescriptorExtractor>(net.getValue())));
}

} // namespace fsdk
