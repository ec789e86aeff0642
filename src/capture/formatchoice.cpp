// SPDX-License-Identifier: MIT
// Which of a camera's pixel formats and frame sizes the daemon asks for.
#include "formatchoice.h"

#include <algorithm>
#include <cstring>

#include <linux/videodev2.h>

#include "v4l2syscalls.h"
#include "videoframe.h"

namespace {

// A frame size as chosen; an area of 0 means nothing was chosen yet, or the device listed no
// sizes.
struct Size {
    uint32_t width = 0;
    uint32_t height = 0;
    // Widened before multiplying, so even 65535x65535 cannot wrap.
    uint64_t area() const { return static_cast<uint64_t>(width) * height; }
};

// The largest value of the range min + k * step that is at most limit, or
// min when even that is above limit.
uint32_t largestWithin(uint32_t min, uint32_t max, uint32_t step, uint32_t limit)
{
    // A reversed range is read as the single value min.
    if (max < min)
        max = min;
    const uint32_t top = std::min(max, limit);
    // Example: min 320, max 1920, step 16, limit 1280 gives top 1280, steps (1280-320)/16 = 60,
    // result 320 + 60*16 = 1280. With limit 300 the result is min, 320, even though that is above
    // the limit.
    if (top <= min)
        return min;
    const uint32_t steps = step == 0 ? 0 : (top - min) / step;
    return step == 0 ? min : min + steps * step;
}

// The largest size of the format; with limits, the largest within them, or
// the smallest when none is within.
Size pickSize(const FormatOffer& offer, bool limited)
{
    Size best;
    bool bestWithin = false;
    for (const SizeOffer& s : offer.sizes) {
        Size candidate;
        if (limited) {
            candidate.width = largestWithin(s.minWidth, s.maxWidth, s.stepWidth, rawWidthLimit);
            candidate.height = largestWithin(s.minHeight, s.maxHeight, s.stepHeight, rawHeightLimit);
        } else {
            // Without limits each range counts as its maximum, whichever of min and max is larger.
            candidate.width = std::max(s.minWidth, s.maxWidth);
            candidate.height = std::max(s.minHeight, s.maxHeight);
        }
        const bool within
            = !limited || (candidate.width <= rawWidthLimit && candidate.height <= rawHeightLimit);
        // While best has area 0, any candidate replaces it. A size within the limits beats one
        // outside them. Among sizes within, the larger area wins; among sizes outside, the smaller
        // wins. Example with 1280x720: of 1920x1080 and 640x480, 640x480 wins; of 1920x1080 and
        // 3840x2160, 1920x1080 wins.
        const bool better = best.area() == 0 || (within && !bestWithin)
            || (within == bestWithin
                && (within ? candidate.area() > best.area() : candidate.area() < best.area()));
        if (better) {
            best = candidate;
            bestWithin = within;
        }
    }
    return best;
}

std::string sizeText(uint32_t width, uint32_t height)
{
    return std::to_string(width) + "x" + std::to_string(height);
}

// Position in the order of preference among raw formats.
size_t rawRank(uint32_t pixelFormat)
{
    const std::vector<uint32_t>& formats = videoframe::readableFormats();
    // A format missing from the list ranks at the list's size, after every listed one.
    return static_cast<size_t>(std::find(formats.begin(), formats.end(), pixelFormat) - formats.begin());
}

} // namespace

FormatChoice chooseFormat(const std::vector<FormatOffer>& offers)
{
    FormatChoice choice;
    // JPEG is tried before MJPEG, and the first one that has any offer returns. Raw formats are
    // looked at only when neither is offered.
    for (const uint32_t compressed :
        { static_cast<uint32_t>(V4L2_PIX_FMT_JPEG), static_cast<uint32_t>(V4L2_PIX_FMT_MJPEG) }) {
        const FormatOffer* best = nullptr;
        Size bestSize;
        for (const FormatOffer& offer : offers) {
            if (offer.pixelFormat != compressed)
                continue;
            const Size size = pickSize(offer, false);
            // Among several offers of the same compressed format, the larger size wins; on equal
            // areas the earlier offer stays.
            if (best == nullptr || size.area() > bestSize.area()) {
                best = &offer;
                bestSize = size;
            }
        }
        if (best == nullptr)
            continue;
        choice.found = true;
        choice.pixelFormat = compressed;
        choice.width = bestSize.width;
        choice.height = bestSize.height;
        choice.reason = std::string(compressed == V4L2_PIX_FMT_JPEG ? "JPEG is offered"
                                                                    : "MJPG is offered, JPEG is not")
            + ": compressed frames at the largest size"
            + (bestSize.area() == 0 ? " (the device lists no sizes: its own largest)" : "");
        return choice;
    }

    const FormatOffer* best = nullptr;
    Size bestSize;
    for (const FormatOffer& offer : offers) {
        // Only uncompressed formats that videoframe can convert take part here.
        if (!videoframe::isReadable(offer.pixelFormat) || videoframe::isCompressed(offer.pixelFormat))
            continue;
        const Size size = pickSize(offer, true);
        if (best == nullptr) {
            best = &offer;
            bestSize = size;
            continue;
        }
        const bool colour = offer.pixelFormat != V4L2_PIX_FMT_GREY;
        const bool bestColour = best->pixelFormat != V4L2_PIX_FMT_GREY;
        // Colour outranks GREY before size is compared: YUYV at 320x240 beats GREY at 1280x720.
        if (colour != bestColour) {
            if (colour) {
                best = &offer;
                bestSize = size;
            }
            continue;
        }
        if (size.area() > bestSize.area()
            || (size.area() == bestSize.area() && rawRank(offer.pixelFormat) < rawRank(best->pixelFormat))) {
            best = &offer;
            bestSize = size;
        }
    }
    if (best == nullptr)
        return choice;
    choice.found = true;
    choice.pixelFormat = best->pixelFormat;
    choice.width = bestSize.width;
    choice.height = bestSize.height;
    // Area 0 here means the winning offer listed no usable size. Width and height stay 0, and the
    // reason names the limit instead.
    if (bestSize.area() == 0) {
        choice.reason = "no JPEG or MJPG is offered: raw " + videoframe::fourccText(best->pixelFormat)
            + " (the device lists no sizes: asked for " + sizeText(rawWidthLimit, rawHeightLimit) + ")";
    } else {
        // This is false only when no listed size of the winner fit. pickSize prefers any size
        // within the limits, so it fell back to the smallest.
        const bool within = bestSize.width <= rawWidthLimit && bestSize.height <= rawHeightLimit;
        choice.reason = "no JPEG or MJPG is offered: raw " + videoframe::fourccText(best->pixelFormat)
            + (best->pixelFormat == V4L2_PIX_FMT_GREY ? " (no colour format is offered)" : "")
            + (within ? " at the largest size up to " + sizeText(rawWidthLimit, rawHeightLimit)
                      : " at its smallest size (none is within " + sizeText(rawWidthLimit, rawHeightLimit)
                        + ")");
    }
    return choice;
}

std::string describeOffers(const std::vector<FormatOffer>& offers)
{
    if (offers.empty())
        return "no formats";
    std::string text;
    for (const FormatOffer& offer : offers) {
        if (!text.empty())
            text += ", ";
        text += videoframe::fourccText(offer.pixelFormat);
        if (offer.sizes.empty())
            text += " (no sizes listed)";
        for (const SizeOffer& s : offer.sizes) {
            text += " " + sizeText(s.minWidth, s.minHeight);
            // A range prints as min-max, for example "YUYV 320x240-1920x1080"; its step is not
            // shown.
            if (s.maxWidth != s.minWidth || s.maxHeight != s.minHeight)
                text += "-" + sizeText(s.maxWidth, s.maxHeight);
        }
    }
    return text;
}

std::vector<FormatOffer> enumerateFormats(int fd)
{
    const V4l2Syscalls& sys = v4l2Syscalls();
    std::vector<FormatOffer> offers;
    // Bounded: a driver that never ends its list must not hold the open.
    for (uint32_t index = 0; index < 64; ++index) {
        v4l2_fmtdesc description;
        // Zeroed so that every field the driver reads, other than index and type, is 0.
        std::memset(&description, 0, sizeof description);
        description.index = index;
        description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // Any failure ends the list. A driver reports EINVAL past its last format, and no later
        // index is asked for after an error.
        if (sys.ioctl(fd, VIDIOC_ENUM_FMT, &description) < 0)
            break;
        FormatOffer offer;
        offer.pixelFormat = description.pixelformat;
        const char* text = reinterpret_cast<const char*>(description.description);
        // The driver's text may fill the whole array without a terminator, so strnlen bounds it.
        offer.description.assign(text, strnlen(text, sizeof description.description));
        for (uint32_t sizeIndex = 0; sizeIndex < 256; ++sizeIndex) {
            v4l2_frmsizeenum size;
            std::memset(&size, 0, sizeof size);
            size.index = sizeIndex;
            size.pixel_format = description.pixelformat;
            // When the first size query fails, the format keeps an empty sizes list, and
            // chooseFormat treats it as listing no sizes.
            if (sys.ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) < 0)
                break;
            if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                offer.sizes.push_back(SizeOffer::discrete(size.discrete.width, size.discrete.height));
                continue;
            }
            // Stepwise and continuous sizes are one entry, the whole range.
            offer.sizes.push_back({ size.stepwise.min_width, size.stepwise.max_width,
                std::max<uint32_t>(1, size.stepwise.step_width), size.stepwise.min_height,
                size.stepwise.max_height, std::max<uint32_t>(1, size.stepwise.step_height) });
            // V4L2 reports a stepwise or continuous range only at index 0, so no further index is
            // asked for. Steps of 0 were raised to 1 above.
            break;
        }
        offers.push_back(std::move(offer));
    }
    return offers;
}
