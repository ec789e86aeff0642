// SPDX-License-Identifier: MIT
// Plain geometry of the face engine: rectangles, points, landmark sets, detections, warps.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fsdk {

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    Rect() = default;
    Rect(int x, int y, int width, int height)
        : x(x)
        , y(y)
        , width(width)
        , height(height)
    {
    }
    bool isValid() const { return width > 0 && height > 0; }
    int right() const { return x + width; }
    int bottom() const { return y + height; }
    bool operator==(const Rect& other) const
    {
        return x == other.x && y == other.y && width == other.width && height == other.height;
    }
};

struct Point2f {
    float x = 0.0f;
    float y = 0.0f;
};

template <size_t N> struct Landmarks {
    static constexpr size_t landmarksCount = N;
    Point2f landmarks[N] {};
};

// Eye centres, nose tip, mouth corners (left before right as seen in the picture).
using Landmarks5 = Landmarks<5>;

struct Detection {
    Detection() = default;
    Detection(const Rect& rect, float score)
        : rect(rect)
        , score(score)
    {
    }
    const Rect& getRect() const { return rect; }
    float getScore() const { return score; }
    bool isValid() const { return rect.isValid(); }

    Rect rect;
    float score = 0.0f;
};

// What a detector call produces besides the boxes; combined by bitwise OR.
enum DetectionType : uint32_t {
    DT_BBOX = 0,
    DT_LANDMARKS5 = 1,
};

// Maps warped-image coordinates from the source image:
// u = m[0] x + m[1] y + m[2], v = m[3] x + m[4] y + m[5].
struct Transformation {
    double m[6] { 0, 0, 0, 0, 0, 0 };
    bool isValid() const { return m[0] != 0.0 || m[1] != 0.0 || m[3] != 0.0 || m[4] != 0.0; }
};

} // namespace fsdk
