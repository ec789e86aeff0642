// SPDX-License-Identifier: MIT
// The monotony test's frame sums against a plain per-pixel computation.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <opencv2/core.hpp>

#include "FrameTotals.h"

namespace {

using BiometryDriverEngineImplementation::FrameTotals;

TEST(FrameTotalsTest, MatchAPlainWalkOverEveryPixel)
{
    struct Case {
        const char* name;
        int width, height, pixelBytes;
        size_t padding; // bytes after each row
    };
    const Case cases[] = {
        { "camera frame", 640, 480, 3, 0 },
        { "four-byte pixels", 64, 48, 4, 0 },
        { "odd width, padded rows", 37, 5, 3, 7 },
        { "rows longer than one run", 5000, 2, 3, 0 },
        { "one pixel", 1, 1, 4, 0 },
    };
    cv::RNG rng(5);
    for (const Case& c : cases) {
        const size_t rowSize = static_cast<size_t>(c.width) * c.pixelBytes + c.padding;
        std::vector<uint8_t> bytes(rowSize * c.height);
        rng.fill(bytes, cv::RNG::UNIFORM, 0, 256);

        double sumC = 0, n = double(c.width) * c.height;
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) {
                const uint8_t* p = &bytes[y * rowSize + x * c.pixelBytes];
                sumC += p[0] + p[1] + p[2];
            }
        const double mean = sumC / (3 * n);
        double squares = 0;
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) {
                const uint8_t* p = &bytes[y * rowSize + x * c.pixelBytes];
                const double d = (p[0] + p[1] + p[2]) / 3 - mean;
                squares += d * d;
            }

        const FrameTotals totals = FrameTotals::of(bytes.data(), c.width, c.height, rowSize, c.pixelBytes);
        EXPECT_EQ(totals.pixels, static_cast<uint64_t>(n)) << c.name;
        EXPECT_EQ(totals.channelSum, static_cast<uint64_t>(sumC)) << c.name;
        EXPECT_DOUBLE_EQ(totals.mean(), mean) << c.name;
        EXPECT_NEAR(totals.deviation(), std::sqrt(squares / n), 1e-9 * (1 + mean)) << c.name;
    }
}

TEST(FrameTotalsTest, FlatFramesHaveNoDeviationAndNothingHasNoSums)
{
    std::vector<uint8_t> white(16 * 16 * 3, 255);
    const FrameTotals flat = FrameTotals::of(white.data(), 16, 16, 48, 3);
    EXPECT_EQ(flat.mean(), 255.0);
    EXPECT_EQ(flat.deviation(), 0.0);
    // The largest sums a run can hold: two rows of 8,192 white four-byte pixels.
    std::vector<uint8_t> wide(8192 * 2 * 4, 255);
    const FrameTotals full = FrameTotals::of(wide.data(), 8192, 2, 8192 * 4, 4);
    EXPECT_EQ(full.channelSum, 8192u * 2 * 765);
    EXPECT_EQ(full.greySquares, 8192u * 2 * 255 * 255);
    EXPECT_EQ(full.deviation(), 0.0);
    // c = 1 everywhere: grey level 0 against a mean of 1/3
    std::vector<uint8_t> faint(8 * 3, 0);
    for (size_t i = 0; i < faint.size(); i += 3)
        faint[i] = 1;
    EXPECT_DOUBLE_EQ(FrameTotals::of(faint.data(), 8, 1, 24, 3).deviation(), 1.0 / 3.0);

    EXPECT_EQ(FrameTotals::of(nullptr, 4, 4, 12, 3).pixels, 0u);
    EXPECT_EQ(FrameTotals::of(white.data(), 4, 4, 12, 2).pixels, 0u) << "two-byte pixels are no colour frame";
    EXPECT_EQ(FrameTotals().deviation(), 0.0);
}

} // namespace
