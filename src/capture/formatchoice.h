// SPDX-License-Identifier: MIT
// Which of a camera's pixel formats and frame sizes the daemon asks for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One frame size a format offers: a single size (VIDIOC_ENUM_FRAMESIZES
// discrete, min equal to max) or a range with steps (stepwise, continuous).
struct SizeOffer {
    uint32_t minWidth = 0, maxWidth = 0, stepWidth = 1;
    uint32_t minHeight = 0, maxHeight = 0, stepHeight = 1;

    static SizeOffer discrete(uint32_t width, uint32_t height)
    {
        return { width, width, 1, height, height, 1 };
    }
};

// One pixel format a device offers (VIDIOC_ENUM_FMT), with its sizes. A
// driver that does not list sizes leaves them empty.
struct FormatOffer {
    uint32_t pixelFormat = 0;
    std::string description;
    std::vector<SizeOffer> sizes;
};

struct FormatChoice {
    bool found = false;
    uint32_t pixelFormat = 0;
    // 0 when the device listed no sizes: the driver is then asked for its
    // largest compressed size, or for rawSizeLimit, and answers what it can.
    uint32_t width = 0;
    uint32_t height = 0;
    std::string reason;
};

// Raw frames are taken at the largest size within this: a face needs no
// more, and a bigger raw frame costs bandwidth and frame rate.
constexpr uint32_t rawWidthLimit = 1280;
constexpr uint32_t rawHeightLimit = 720;

// JPEG, else MJPEG, at the largest size offered (compressed frames cost
// little to carry). Else a raw format this program reads at its largest size
// within 1280x720 (or its smallest size when every size is larger): colour
// before GREY, then the larger size, then YUYV, UYVY, NV12, NV21, YU12,
// RGB24, BGR24 in that order. Not found when nothing offered is readable.
FormatChoice chooseFormat(const std::vector<FormatOffer>& offers);

// "MJPG 1280x720 640x480, YUYV 640x480, H264 (no sizes listed)": for log lines.
std::string describeOffers(const std::vector<FormatOffer>& offers);

// What the device at fd offers, through the V4L2 call table; empty when it
// lists nothing.
std::vector<FormatOffer> enumerateFormats(int fd);
