// SPDX-License-Identifier: MIT
// Pixel sums over a frame: row kernels written for the loop vectoriser, and the statistics.
#include "FrameTotals.h"

#include <algorithm>
#include <cmath>

#include "CpuFeatures.h"
#include "SimdKernel.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

#if defined(__x86_64__)

#if defined(__SANITIZE_THREAD__)
#define FRAME_TOTALS_VNNI                                                                                    \
    __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vnni"), no_sanitize("thread")))
#else
#define FRAME_TOTALS_VNNI __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vnni")))
#endif

// The same sums sixteen pixels at a time: one byte permute spreads three-byte
// pixels to four bytes each, a byte dot product with 1, 1, 1, 0 gives each
// pixel's c, c * 43691 >> 17 is c / 3 exactly for c up to 765, and a 16-bit dot
// product squares it. Lanes past the run's end load as zero and add nothing.
// A run's lane sums stay far below 2^31 (256 steps of at most 765 x 765).
// (The zero-masked forms of the permute and the shift: GCC 12 warns that the
// plain ones start from an undefined value.)
template <int PixelBytes>
FRAME_TOTALS_VNNI inline void addRunVnni(const uint8_t* p, int count, uint64_t* sums)
{
    const __m512i spread = _mm512_set_epi8(0, 47, 46, 45, 0, 44, 43, 42, 0, 41, 40, 39, 0, 38, 37, 36, 0, 35,
        34, 33, 0, 32, 31, 30, 0, 29, 28, 27, 0, 26, 25, 24, 0, 23, 22, 21, 0, 20, 19, 18, 0, 17, 16, 15, 0,
        14, 13, 12, 0, 11, 10, 9, 0, 8, 7, 6, 0, 5, 4, 3, 0, 2, 1, 0);
    const __m512i colours = _mm512_set1_epi32(0x00010101);
    const __m512i third = _mm512_set1_epi32(43691);
    __m512i c = _mm512_setzero_si512(), g = _mm512_setzero_si512(), g2 = _mm512_setzero_si512();
    for (int x = 0; x < count; x += 16) {
        const int bytes = std::min(16, count - x) * PixelBytes;
        const __mmask64 loaded = bytes >= 64 ? ~__mmask64 { 0 } : (__mmask64 { 1 } << bytes) - 1;
        __m512i pixels = _mm512_maskz_loadu_epi8(loaded, p + static_cast<size_t>(x) * PixelBytes);
        if (PixelBytes == 3)
            pixels = _mm512_maskz_permutexvar_epi8(~__mmask64 { 0 }, spread, pixels);
        const __m512i sum = _mm512_dpbusd_epi32(_mm512_setzero_si512(), pixels, colours);
        const __m512i grey = _mm512_maskz_srli_epi32(0xffff, _mm512_mullo_epi32(sum, third), 17);
        c = _mm512_add_epi32(c, sum);
        g = _mm512_add_epi32(g, grey);
        g2 = _mm512_dpwssd_epi32(g2, grey, grey);
    }
    alignas(64) uint32_t lanes[3][16];
    _mm512_store_si512(lanes[0], c);
    _mm512_store_si512(lanes[1], g);
    _mm512_store_si512(lanes[2], g2);
    for (int s = 0; s < 3; ++s) {
        for (uint32_t lane : lanes[s])
            sums[s] += lane;
    }
}

FRAME_TOTALS_VNNI void addRunVnni3(const uint8_t* p, int count, uint64_t* sums)
{
    addRunVnni<3>(p, count, sums);
}

FRAME_TOTALS_VNNI void addRunVnni4(const uint8_t* p, int count, uint64_t* sums)
{
    addRunVnni<4>(p, count, sums);
}

#endif

bool vnniAvailable()
{
#if defined(__x86_64__)
    return fsdk::cpuFeatures().avx512Vnni;
#else
    return false;
#endif
}

} // namespace

FrameTotals FrameTotals::of(const uint8_t* data, int width, int height, size_t rowSize, int pixelBytes)
{
    FrameTotals totals;
    if (data == nullptr || width <= 0 || height <= 0 || (pixelBytes != 3 && pixelBytes != 4))
        return totals;
    void (*sumRun)(const uint8_t*, int, uint64_t*) = pixelBytes == 3 ? addRun3 : addRun4;
#if defined(__x86_64__)
    if (vnniAvailable())
        sumRun = pixelBytes == 3 ? addRunVnni3 : addRunVnni4;
#endif
    uint64_t sums[3] = {};
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = data + static_cast<size_t>(y) * rowSize;
        for (int x = 0; x < width; x += runPixels)
            sumRun(row + static_cast<size_t>(x) * pixelBytes, std::min(runPixels, width - x), sums);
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
