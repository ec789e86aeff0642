// SPDX-License-Identifier: MIT
// Pixel sums over a frame: row kernels written for the loop vectoriser, and the statistics.
#include "FrameTotals.h"

#include <algorithm>
#include <cmath>

#include "SimdKernel.h"

namespace BiometryDriverEngineImplementation {

namespace {

// Pixels per run: the 32-bit running sums of one run cannot overflow (4096 x 255 x 255 < 2^32).
constexpr int runPixels = 4096;

template <int PixelBytes> inline void addRun(const uint8_t* p, int count, uint64_t* sums)
{
    uint32_t c = 0, g = 0, g2 = 0;
    for (int x = 0; x < count; ++x) {
        const uint32_t sum = p[PixelBytes * x] + p[PixelBytes * x + 1] + p[PixelBytes * x + 2];
        const uint32_t grey = sum / 3;
        c += sum;
        g += grey;
        g2 += grey * grey;
    }
    sums[0] += c;
    sums[1] += g;
    sums[2] += g2;
}

// Deinterleaving three-byte pixels needs the shuffles of AVX2 to vectorise at all.
FSDK_KERNEL void addRun3(const uint8_t* p, int count, uint64_t* sums)
{
    addRun<3>(p, count, sums);
}

FSDK_KERNEL void addRun4(const uint8_t* p, int count, uint64_t* sums)
{
    addRun<4>(p, count, sums);
}

} // namespace

FrameTotals FrameTotals::of(const uint8_t* data, int width, int height, size_t rowSize, int pixelBytes)
{
    FrameTotals totals;
    if (data == nullptr || width <= 0 || height <= 0 || (pixelBytes != 3 && pixelBytes != 4))
        return totals;
    uint64_t sums[3] = {};
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = data + static_cast<size_t>(y) * rowSize;
        for (int x = 0; x < width; x += runPixels) {
            const int count = std::min(runPixels, width - x);
            if (pixelBytes == 3)
                addRun3(row + static_cast<size_t>(x) * 3, count, sums);
            else
                addRun4(row + static_cast<size_t>(x) * 4, count, sums);
        }
    }
    totals.pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    totals.channelSum = sums[0];
    totals.grey = sums[1];
    totals.greySquares = sums[2];
    return totals;
}

double FrameTotals::mean() const
{
    return pixels == 0 ? 0.0 : static_cast<double>(channelSum) / (3.0 * static_cast<double>(pixels));
}

double FrameTotals::deviation() const
{
    if (pixels == 0)
        return 0.0;
    // With N pixels, S = sum of g, Q = sum of g * g, D = sum of c - 3 * S and the
    // mean m = (3 * S + D) / 3N:
    //   sum of (g - m)^2 = Q - S^2 / N + D^2 / 9N = (9 * (N * Q - S^2) + D^2) / 9N,
    // a numerator of exact integers (N * Q - S^2 >= 0 by Cauchy-Schwarz).
    __extension__ typedef unsigned __int128 Wide;
    const Wide n = pixels;
    const Wide spread = n * greySquares - static_cast<Wide>(grey) * grey;
    const Wide d = channelSum - 3 * grey;
    const double numerator = static_cast<double>(9 * spread + d * d);
    const double squares = numerator / (9.0 * static_cast<double>(pixels));
    return std::sqrt(squares / static_cast<double>(pixels));
}

} // namespace BiometryDriverEngineImplementation
