// SPDX-License-Identifier: MIT
// Decoding and layout conversion of pictures through OpenCV.
#include "Image.h"

#include <cstring>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "ImageMat.h"
#include "JpegDecoder.h"

namespace fsdk {

namespace {

// The OpenCV type carries only the channel count and depth; whether a layout is RGB or BGR is kept
// apart by isRgbOrder. Unknown gives -1.
int matType(Image::Format::Type format)
{
    switch (format) {
    case Image::Format::B8G8R8X8:
    case Image::Format::R8G8B8X8:
        return CV_8UC4;
    case Image::Format::B8G8R8:
    case Image::Format::R8G8B8:
        return CV_8UC3;
    case Image::Format::R8:
        return CV_8UC1;
    case Image::Format::Unknown:
        break;
    }
    return -1;
}

bool isRgbOrder(Image::Format::Type format)
{
    return format == Image::Format::R8G8B8X8 || format == Image::Format::R8G8B8;
}

} // namespace

int Image::Format::bytesPerPixel(Type type)
{
    const int t = matType(type);
    // Unknown gives 0 bytes; B8G8R8X8 gives 4.
    return t < 0 ? 0 : CV_ELEM_SIZE(t);
}

Image::Image(
    int width, int height, Format::Type format, size_t rowSize, uint8_t* data, std::shared_ptr<void> owner)
    : width(width)
    , height(height)
    , format(format)
    , rowSize(rowSize)
    , data(data)
    , owner(std::move(owner))
{
}

Image Image::create(int width, int height, Format::Type format)
{
    const int type = matType(format);
    // Non-positive sizes or an Unknown format give a default image, for which isValid is false.
    if (width <= 0 || height <= 0 || type < 0)
        return Image();
    return imageFromMat(cv::Mat::zeros(height, width, type), format);
}

Result<Image::Error> Image::loadFromMemory(const void* bytes, uint32_t size)
{
    if (bytes == nullptr)
        return Result<Error>(Error::InvalidDataPtr);
    if (size == 0)
        return Result<Error>(Error::InvalidDataSize);
    cv::Mat decoded;
    // The JPEG decoder is tried first. Its failure is final, a decoded result is used directly,
    // and any other outcome falls through to OpenCV's decoders.
    const JpegOutcome jpeg = decodeJpeg(static_cast<const uint8_t*>(bytes), size, decoded);
    if (jpeg == JpegOutcome::Failed)
        return Result<Error>(Error::FailedToLoad);
    if (jpeg == JpegOutcome::Decoded) {
        *this = imageFromMat(decoded, Format::B8G8R8);
        return Result<Error>();
    }
    try {
        // Wraps the caller's bytes without copying them; imdecode only reads them.
        const cv::Mat encoded(1, static_cast<int>(size), CV_8UC1, const_cast<void*>(bytes));
        decoded = cv::imdecode(encoded, cv::IMREAD_COLOR);
    } catch (const cv::Exception& e) {
        return Result<Error>(Error::FailedToLoad, e.what());
    }
    // imdecode returns an empty matrix for data it cannot decode. On every failure path, *this is
    // left as it was.
    if (decoded.empty())
        return Result<Error>(Error::FailedToLoad);
    *this = imageFromMat(decoded, Format::B8G8R8);
    return Result<Error>();
}

Result<Image::Error> Image::convert(Image& target, Format::Type targetFormat) const
{
    if (!isValid())
        return Result<Error>(Error::InvalidImage);
    if (matType(targetFormat) < 0)
        return Result<Error>(Error::InvalidFormat);
    const cv::Mat source = imageAsMat(*this);
    const int sourceChannels = source.channels();
    const int targetChannels = CV_MAT_CN(matType(targetFormat));
    // Grey has no channel order, so a swap is only considered when both layouts are colour layouts
    // whose orders differ.
    const bool swap
        = sourceChannels >= 3 && targetChannels >= 3 && isRgbOrder(format) != isRgbOrder(targetFormat);

    // For example, R8G8B8 to B8G8R8X8 is 3 to 4 channels with a swap, so BGR2RGBA reverses the
    // order and appends a fourth byte. Pairs that match no branch, such as B8G8R8 to B8G8R8, keep
    // -1 and are plain copies.
    int code = -1;
    if (sourceChannels == 3 && targetChannels == 4)
        code = swap ? cv::COLOR_BGR2RGBA : cv::COLOR_BGR2BGRA;
    else if (sourceChannels == 4 && targetChannels == 3)
        code = swap ? cv::COLOR_BGRA2RGB : cv::COLOR_BGRA2BGR;
    else if (sourceChannels == 3 && targetChannels == 3 && swap)
        code = cv::COLOR_BGR2RGB;
    else if (sourceChannels == 4 && targetChannels == 4 && swap)
        code = cv::COLOR_BGRA2RGBA;
    else if (sourceChannels == 1 && targetChannels == 3)
        code = cv::COLOR_GRAY2BGR;
    else if (sourceChannels == 1 && targetChannels == 4)
        code = cv::COLOR_GRAY2BGRA;
    else if (sourceChannels >= 3 && targetChannels == 1)
        code = isRgbOrder(format) ? (sourceChannels == 3 ? cv::COLOR_RGB2GRAY : cv::COLOR_RGBA2GRAY)
                                  : (sourceChannels == 3 ? cv::COLOR_BGR2GRAY : cv::COLOR_BGRA2GRAY);

    cv::Mat converted;
    try {
        // Even without conversion, the pixels are copied, so target never shares pixels with this
        // image.
        if (code < 0)
            source.copyTo(converted);
        else
            cv::cvtColor(source, converted, code);
    } catch (const cv::Exception& e) {
        return Result<Error>(Error::InvalidConversion, e.what());
    }
    target = imageFromMat(converted, targetFormat);
    return Result<Error>();
}

const char* ErrorTraits<Image::Error>::toString(Image::Error error) noexcept
{
    switch (error) {
    case Image::Error::Ok:
        return "Ok";
    case Image::Error::InvalidDataPtr:
        return "Invalid data pointer";
    case Image::Error::InvalidDataSize:
        return "Invalid data size";
    case Image::Error::InvalidImage:
        return "Invalid image";
    case Image::Error::InvalidFormat:
        return "Invalid format";
    case Image::Error::InvalidConversion:
        return "Invalid conversion";
    case Image::Error::FailedToLoad:
        return "Failed to load image";
    }
    // Reached only for values outside the enumeration.
    return "Unknown error";
}

} // namespace fsdk
