// SPDX-License-Identifier: MIT
// Depthwise convolution: geometry, and the plane kernels written for the loop vectoriser.
#include "DepthwiseConvolution.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "Avx512Kernel.h"
#include "CpuFeatures.h"
#include "PointwiseConvolution.h"
#include "SimdKernel.h"

namespace fsdk {

namespace {

// acc[k] = b + sum of w[t] * taps[t][k] over the nine taps of a 3x3 kernel.
FSDK_KERNEL void sum3x3(
    const float* const* taps, const float* w, float b, float* __restrict acc, size_t count)
{
    const float* __restrict t0 = taps[0];
    const float* __restrict t1 = taps[1];
    const float* __restrict t2 = taps[2];
    const float* __restrict t3 = taps[3];
    const float* __restrict t4 = taps[4];
    const float* __restrict t5 = taps[5];
    const float* __restrict t6 = taps[6];
    const float* __restrict t7 = taps[7];
    const float* __restrict t8 = taps[8];
    const float w0 = w[0], w1 = w[1], w2 = w[2], w3 = w[3], w4 = w[4], w5 = w[5], w6 = w[6], w7 = w[7],
                w8 = w[8];
    for (size_t k = 0; k < count; ++k) {
        acc[k] = b + w0 * t0[k] + w1 * t1[k] + w2 * t2[k] + w3 * t3[k] + w4 * t4[k] + w5 * t5[k] + w6 * t6[k]
            + w7 * t7[k] + w8 * t8[k];
    }
}

// The sum of a[k] * b[k], in eight running sums so that it vectorises.
FSDK_KERNEL float dot(const float* __restrict a, const float* __restrict b, size_t count)
{
    float sums[8] = {};
    size_t k = 0;
    for (; k + 8 <= count; k += 8) {
        for (int lane = 0; lane < 8; ++lane)
            sums[lane] += a[k + lane] * b[k + lane];
    }
    float total = 0.f;
    for (; k < count; ++k)
        total += a[k] * b[k];
    for (float sum : sums)
        total += sum;
    return total;
}

// first[i] = row[2i], second[i] = row[2i + 1]: a row split by column parity.
FSDK_KERNEL void splitColumns(
    const float* __restrict row, int width, float* __restrict first, float* __restrict second)
{
    const int pairs = width / 2;
    for (int i = 0; i < pairs; ++i) {
        first[i] = row[2 * i];
        second[i] = row[2 * i + 1];
    }
    if (width % 2 != 0)
        first[pairs] = row[width - 1];
}

// Output rows at least this wide are summed in place; narrower ones in one flat pass.
constexpr int kDirectRowWidth = 32;

// acc[k] += w * tap[k]: one tap of any other kernel size.
FSDK_KERNEL void addTap(const float* __restrict tap, float w, float* __restrict acc, size_t count)
{
    for (size_t k = 0; k < count; ++k)
        acc[k] += w * tap[k];
}

// The activation on a plane just written, while it is in the first-level cache:
// x < 0 ? x * slope : x, clamped to [low, high] (see FoldedConvolution).
FSDK_KERNEL void activate(float* __restrict plane, size_t count, float slope, float low, float high)
{
    for (size_t k = 0; k < count; ++k) {
        // Positive and negative parts rather than a choice, which GCC leaves as a branch:
        // exactly x or x * slope all the same.
        const float v = plane[k];
        const float x = (v > 0.f ? v : 0.f) + slope * (v < 0.f ? v : 0.f);
        const float raised = x < low ? low : x;
        plane[k] = raised > high ? high : raised;
    }
}

#if defined(__x86_64__)

// One plane's activation, per channel.
struct PlaneEpilogue {
    float bias, slope, low, high;
};

// finish() for a layer whose every channel has a plain ReLU (finishRectified), or any activation.
template <bool Rectified>
FSDK_AVX512_KERNEL __m512 activated(__m512 sum, __m512 bias, __m512 slope, __m512 low, __m512 high)
{
    return Rectified ? finishRectified(sum, bias) : finish(sum, bias, slope, low, high);
}

// The nine weights of a 3x3 kernel, each in every lane of a register.
FSDK_AVX512_KERNEL void broadcastTaps(const float* weights, __m512 w[9])
{
    for (int t = 0; t < 9; ++t)
        w[t] = _mm512_set1_ps(weights[t]);
}

// Indices for _mm512_permutex2var_ps: the even, or the odd, lanes of two registers.
FSDK_AVX512_KERNEL __m512i evenLanes()
{
    return _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
}
FSDK_AVX512_KERNEL __m512i oddLanes()
{
    return _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
}

// Sixteen outputs in each of Rows output rows of a 3x3 kernel with stride 1,
// from the Rows + 2 input rows they reach (nullptr for a padding row): every
// input row is loaded once for all of them. left, centre and right hold the
// column masks of the three taps, each zero where a tap falls into the padding.
template <int Rows>
FSDK_AVX512_KERNEL void sum3x3Rows(const float* const rows[Rows + 2], int x, const __m512 w[9],
    __mmask16 left, __mmask16 centre, __mmask16 right, __m512 sums[Rows])
{
    __m512 a[Rows], b[Rows];
    for (int o = 0; o < Rows; ++o)
        a[o] = b[o] = _mm512_setzero_ps();
    for (int k = 0; k < Rows + 2; ++k) {
        if (rows[k] == nullptr)
            continue;
        const float* p = rows[k] + x;
        const __m512 l = _mm512_maskz_loadu_ps(left, p - 1);
        const __m512 c = _mm512_maskz_loadu_ps(centre, p);
        const __m512 r = _mm512_maskz_loadu_ps(right, p + 1);
        // Input row k is kernel row k - o of output row o.
        for (int o = 0; o < Rows; ++o) {
            const int i = k - o;
            if (i < 0 || i > 2)
                continue;
            a[o] = _mm512_fmadd_ps(w[3 * i], l, a[o]);
            b[o] = _mm512_fmadd_ps(w[3 * i + 1], c, b[o]);
            a[o] = _mm512_fmadd_ps(w[3 * i + 2], r, a[o]);
        }
    }
    for (int o = 0; o < Rows; ++o)
        sums[o] = _mm512_add_ps(a[o], b[o]);
}

// A 3x3 depthwise plane with padding 1 straight from the input plane: masked
// loads stand in for the zero border, and the sums are activated in registers
// and stored once. Stride 1 computes four output rows at a time from the six
// input rows they reach, a third of the loads of one row at a time (which
// the layer is bound by; six rows run out of registers). Stride 2 loads 32 input columns a row and splits
// them into even and odd columns with two permutes; the left tap is the odd columns moved one lane up, the
// column before the block in lane 0.
template <bool Rectified>
FSDK_AVX512_ENTRY void depthwise3x3(const float* src, int height, int width, const float* weights,
    const PlaneEpilogue& e, int stride, float* dst, int outHeight, int outWidth)
{
    __m512 w[9];
    broadcastTaps(weights, w);
    const __m512 bias = _mm512_set1_ps(e.bias), slope = _mm512_set1_ps(e.slope);
    const __m512 low = _mm512_set1_ps(e.low), high = _mm512_set1_ps(e.high);
    const __m512i evens = evenLanes();
    const __m512i odds = oddLanes();
    // Lane 15 of the first operand, then the second's lanes 0 to 14.
    const __m512i shifted = _mm512_setr_epi32(15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30);
    if (stride == 1) {
        constexpr int rowsAtOnce = 4;
        for (int y = 0; y < outHeight; y += rowsAtOnce) {
            const float* rows[rowsAtOnce + 2];
            for (int i = 0; i < rowsAtOnce + 2; ++i) {
                const int r = y - 1 + i;
                rows[i] = r >= 0 && r < height ? src + static_cast<size_t>(r) * width : nullptr;
            }
            const int outRows = std::min(rowsAtOnce, outHeight - y);
            float* const first = dst + static_cast<size_t>(y) * outWidth;
            for (int x = 0; x < outWidth; x += 16) {
                __m512 sums[rowsAtOnce];
                sum3x3Rows<rowsAtOnce>(rows, x, w, lanesBelow(width - x + 1) & (x == 0 ? 0xfffeu : 0xffffu),
                    lanesBelow(width - x), lanesBelow(width - x - 1), sums);
                const __mmask16 stored = lanesBelow(outWidth - x);
                for (int o = 0; o < outRows; ++o) {
                    _mm512_mask_storeu_ps(first + static_cast<size_t>(o) * outWidth + x, stored,
                        activated<Rectified>(sums[o], bias, slope, low, high));
                }
            }
        }
        return;
    }
    for (int y = 0; y < outHeight; ++y, dst += outWidth) {
        const float* rows[3];
        for (int i = 0; i < 3; ++i) {
            const int r = y * stride - 1 + i;
            rows[i] = r >= 0 && r < height ? src + static_cast<size_t>(r) * width : nullptr;
        }
        // Stride 2.
        for (int x = 0; x < outWidth; x += 16) {
            const int first = 2 * x;
            const __mmask16 lowHalf = lanesBelow(width - first), highHalf = lanesBelow(width - first - 16);
            __m512 a = _mm512_setzero_ps(), b = _mm512_setzero_ps();
            for (int i = 0; i < 3; ++i) {
                if (rows[i] == nullptr)
                    continue;
                const float* p = rows[i] + first;
                const __m512 l0 = _mm512_maskz_loadu_ps(lowHalf, p);
                const __m512 l1 = _mm512_maskz_loadu_ps(highHalf, p + 16);
                const __m512 even = _mm512_permutex2var_ps(l0, evens, l1);
                const __m512 odd = _mm512_permutex2var_ps(l0, odds, l1);
                const __m512 before = x == 0 ? _mm512_setzero_ps() : _mm512_set1_ps(p[-1]);
                const __m512 left = _mm512_permutex2var_ps(before, shifted, odd);
                a = _mm512_fmadd_ps(w[3 * i], left, a);
                b = _mm512_fmadd_ps(w[3 * i + 1], even, b);
                a = _mm512_fmadd_ps(w[3 * i + 2], odd, a);
            }
            _mm512_mask_storeu_ps(dst + x, lanesBelow(outWidth - x),
                activated<Rectified>(_mm512_add_ps(a, b), bias, slope, low, high));
        }
    }
}

// depthwise3x3 at stride 2 on 32-wide planes, its sums added in the same
// order. A row is two registers, so one permute of them gives a column tap of
// a whole output row, and each input row is loaded and split once: the odd
// rows' taps serve two output rows, `upper` keeping those of row 2y - 1 (zeros
// above the plane).
template <bool Rectified>
FSDK_AVX512_ENTRY void depthwise3x3Wide(
    const float* src, int height, const float* weights, const PlaneEpilogue& e, float* dst, int outHeight)
{
    __m512 w[9];
    broadcastTaps(weights, w);
    const __m512 bias = _mm512_set1_ps(e.bias), slope = _mm512_set1_ps(e.slope);
    const __m512 low = _mm512_set1_ps(e.low), high = _mm512_set1_ps(e.high);
    const __m512i evens = evenLanes();
    const __m512i odds = oddLanes();
    const __m512i lefts = _mm512_setr_epi32(0, 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29);
    __m512 upper[3] = { _mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps() };
    for (int y = 0; y < outHeight; ++y, dst += 16) {
        const float* even = src + 64 * static_cast<size_t>(y);
        __m512 a = _mm512_fmadd_ps(w[0], upper[0], _mm512_setzero_ps());
        __m512 b = _mm512_fmadd_ps(w[1], upper[1], _mm512_setzero_ps());
        a = _mm512_fmadd_ps(w[2], upper[2], a);
        const __m512 e0 = _mm512_loadu_ps(even), e1 = _mm512_loadu_ps(even + 16);
        a = _mm512_fmadd_ps(w[3], _mm512_maskz_permutex2var_ps(0xfffe, e0, lefts, e1), a);
        b = _mm512_fmadd_ps(w[4], _mm512_permutex2var_ps(e0, evens, e1), b);
        a = _mm512_fmadd_ps(w[5], _mm512_permutex2var_ps(e0, odds, e1), a);
        if (2 * y + 1 < height) {
            const __m512 o0 = _mm512_loadu_ps(even + 32), o1 = _mm512_loadu_ps(even + 48);
            upper[0] = _mm512_maskz_permutex2var_ps(0xfffe, o0, lefts, o1);
            upper[1] = _mm512_permutex2var_ps(o0, evens, o1);
            upper[2] = _mm512_permutex2var_ps(o0, odds, o1);
            a = _mm512_fmadd_ps(w[6], upper[0], a);
            b = _mm512_fmadd_ps(w[7], upper[1], b);
            a = _mm512_fmadd_ps(w[8], upper[2], a);
        }
        _mm512_storeu_ps(dst, activated<Rectified>(_mm512_add_ps(a, b), bias, slope, low, high));
    }
}

// The left, centre and right taps of a 16-wide row: its lanes shifted one
// lane either way, zero past the row's ends.
FSDK_AVX512_KERNEL void rowTaps(const float* row, __m512 t[3])
{
    const __m512i c = _mm512_castps_si512(_mm512_loadu_ps(row));
    t[0] = _mm512_castsi512_ps(_mm512_maskz_alignr_epi32(0xfffe, c, c, 15));
    t[1] = _mm512_castsi512_ps(c);
    t[2] = _mm512_castsi512_ps(_mm512_maskz_alignr_epi32(0x7fff, c, c, 1));
}

// depthwise3x3 at stride 1 on 16-wide planes, its sums added in the same
// order: each input row is loaded once and shifted a lane either way for the
// left and right taps, and its three taps serve the three output rows it
// reaches, where depthwise3x3 loads every tap of a row for each block of four
// output rows. Backward walks each plane from its last row up (see
// walkBackward); the sums are the same either way.
template <bool Rectified, bool Backward>
FSDK_AVX512_ENTRY void depthwise3x3Narrow(const float* planes, int channels, int height, const float* weights,
    const float* bias, const float* slopes, const float* lows, const float* highs, float* outputs)
{
    const size_t plane = static_cast<size_t>(height) * 16;
    for (int n = 0; n < channels; ++n) {
        const int c = Backward ? channels - 1 - n : n;
        const float* const input = planes + c * plane;
        float* const output = outputs + c * plane;
        __m512 w[9];
        broadcastTaps(weights + 9 * c, w);
        const __m512 b0 = _mm512_set1_ps(bias[c]), slope = _mm512_set1_ps(slopes[c]);
        const __m512 low = _mm512_set1_ps(lows[c]), high = _mm512_set1_ps(highs[c]);
        // The taps of input rows y - 1 (zero above the plane), y and y + 1.
        __m512 above[3], middle[3], below[3];
        for (int k = 0; k < 3; ++k)
            above[k] = below[k] = _mm512_setzero_ps();
        rowTaps(input + (Backward ? static_cast<size_t>(height - 1) * 16 : 0), middle);
        for (int step = 0; step < height; ++step) {
            const int y = Backward ? height - 1 - step : step;
            if (Backward && y >= 1)
                rowTaps(input + static_cast<size_t>(y - 1) * 16, above);
            if (Backward && y == 0) {
                for (int k = 0; k < 3; ++k)
                    above[k] = _mm512_setzero_ps();
            }
            if (!Backward && y + 1 < height)
                rowTaps(input + static_cast<size_t>(y + 1) * 16, below);
            __m512 a = _mm512_setzero_ps(), b = _mm512_setzero_ps();
            a = _mm512_fmadd_ps(w[0], above[0], a);
            b = _mm512_fmadd_ps(w[1], above[1], b);
            a = _mm512_fmadd_ps(w[2], above[2], a);
            a = _mm512_fmadd_ps(w[3], middle[0], a);
            b = _mm512_fmadd_ps(w[4], middle[1], b);
            a = _mm512_fmadd_ps(w[5], middle[2], a);
            if (y + 1 < height) {
                a = _mm512_fmadd_ps(w[6], below[0], a);
                b = _mm512_fmadd_ps(w[7], below[1], b);
                a = _mm512_fmadd_ps(w[8], below[2], a);
            }
            _mm512_storeu_ps(output + static_cast<size_t>(y) * 16,
                activated<Rectified>(_mm512_add_ps(a, b), b0, slope, low, high));
            for (int k = 0; k < 3; ++k) {
                if (Backward) {
                    below[k] = middle[k];
                    middle[k] = above[k];
                } else {
                    above[k] = middle[k];
                    middle[k] = below[k];
                }
            }
        }
    }
}

// The first n positions from p on (zero past them), n up to 16: a plain load
// where all sixteen are there.
FSDK_AVX512_KERNEL __m512 loadLanes(const float* p, int n)
{
    return n >= 16 ? _mm512_loadu_ps(p) : _mm512_maskz_loadu_ps(lanesBelow(n), p);
}

// x's first n lanes stored from p on: a plain store where all sixteen are.
FSDK_AVX512_KERNEL void storeLanes(float* p, int n, __m512 x)
{
    if (n >= 16)
        _mm512_storeu_ps(p, x);
    else
        _mm512_mask_storeu_ps(p, lanesBelow(n), x);
}

// One row of a 3x3 kernel: w[0] * left + w[1] * centre + w[2] * right, added
// left to right.
FSDK_AVX512_KERNEL __m512 rowSum(const __m512* w, __m512 left, __m512 centre, __m512 right)
{
    return _mm512_fmadd_ps(w[2], right, _mm512_fmadd_ps(w[1], centre, _mm512_mul_ps(w[0], left)));
}

// The sixteen positions of x one lane on (Lanes = 1) or back (Lanes = 15)
// in the plane's rows, zero in the lanes outside `inside`.
template <int Lanes> FSDK_AVX512_KERNEL __m512 shifted(__mmask16 inside, __m512i x)
{
    return _mm512_castsi512_ps(_mm512_maskz_alignr_epi32(inside, x, x, Lanes));
}

// The registers' positions Lanes on: lanes of `first` from Lanes on, then those of `second`.
template <int Lanes> FSDK_AVX512_KERNEL __m512i joined(__m512i first, __m512i second)
{
    // The masked form, all lanes on: GCC 12 builds _mm512_alignr_epi32 from an undefined value.
    return _mm512_mask_alignr_epi32(second, 0xffff, second, first, Lanes);
}

// A 3x3 depthwise plane with padding 1 at stride 1, Width (4 or 8) columns,
// as flat runs of sixteen positions: each input register is loaded once,
// and the rows above and below and the columns either side come from it
// and its neighbours by lane shifts, zero where a tap falls into the padding.
// The products of each kernel row summed left to right, the rows top to bottom.
// Backward walks the registers from the plane's last one (see walkBackward).
template <int Width, bool Rectified, bool Backward>
FSDK_AVX512_KERNEL void depthwise3x3Shifted(const float* input, int inPlane, const float* weights,
    __m512 bias, __m512 slope, __m512 low, __m512 high, float* output)
{
    constexpr __mmask16 lefts = Width == 4 ? 0xeeee : 0xfefe;
    constexpr __mmask16 rights = Width == 4 ? 0x7777 : 0x7f7f;
    __m512 w[9];
    broadcastTaps(weights, w);
    const int vectors = (inPlane + 15) / 16;
    const int first = Backward ? vectors - 1 : 0;
    __m512i previous = _mm512_setzero_si512(), next = _mm512_setzero_si512();
    __m512i current = _mm512_castps_si512(loadLanes(input + 16 * first, inPlane - 16 * first));
    for (int step = 0; step < vectors; ++step) {
        const int v = Backward ? vectors - 1 - step : step;
        if (Backward) {
            previous = v == 0 ? _mm512_setzero_si512()
                              : _mm512_castps_si512(loadLanes(input + 16 * (v - 1), inPlane - 16 * (v - 1)));
        } else
            next = _mm512_castps_si512(loadLanes(input + 16 * (v + 1), inPlane - 16 * (v + 1)));
        const __m512i rows[3]
            = { joined<16 - Width>(previous, current), current, joined<Width>(current, next) };
        __m512 sums[3];
        for (int i = 0; i < 3; ++i) {
            sums[i] = rowSum(w + 3 * i, shifted<15>(lefts, rows[i]), _mm512_castsi512_ps(rows[i]),
                shifted<1>(rights, rows[i]));
        }
        storeLanes(output + 16 * v, inPlane - 16 * v,
            activated<Rectified>(
                _mm512_add_ps(_mm512_add_ps(sums[0], sums[1]), sums[2]), bias, slope, low, high));
        if (Backward) {
            next = current;
            current = previous;
        } else {
            previous = current;
            current = next;
        }
    }
}

// A 3x3 depthwise plane with padding 1 at stride 2, Width (8 or 16) columns:
// each register of outputs (16 / (Width / 2) output rows) takes the next 64
// input positions, the even rows side by side in two registers and the odd
// rows in two more. A two-register permute then picks each column tap of a
// row tap for all sixteen outputs at once (zero where the left tap falls into
// the padding), nine multiply-adds in all, where sums of stride 1 on every
// even row computed twice the products and dropped half. The odd rows serve
// as the lower row of their own outputs and the upper row of the next ones:
// their sums move one output row up, the previous register's last row (or the
// top padding's) coming in. The same products, added in the same order, as
// the sums of stride 1 give.
template <int Width, bool Rectified>
FSDK_AVX512_KERNEL void depthwise3x3Stride2(const float* input, int inPlane, int outPlane,
    const float* weights, __m512 bias, __m512 slope, __m512 low, __m512 high, float* output)
{
    constexpr int outWidth = Width / 2;
    // Output lane l reads column 2l, 2l + 1 or 2l - 1 of the two registers
    // that hold its input rows; the left tap's lanes at column 0 stay zero.
    const __m512i centres = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i rights = oddLanes();
    const __m512i lefts = _mm512_setr_epi32(0, 1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29);
    constexpr __mmask16 inside = Width == 8 ? 0xeeee : 0xfefe;
    __m512 w[9];
    broadcastTaps(weights, w);
    const __m512 zero = _mm512_setzero_ps();
    __m512 previous = rowSum(w, zero, zero, zero);
    for (int at = 0, out = 0; out < outPlane; at += 64, out += 16) {
        __m512 r[4];
        for (int k = 0; k < 4; ++k)
            r[k] = loadLanes(input + at + 16 * k, inPlane - at - 16 * k);
        __m512 even0 = r[0], even1 = r[2], odd0 = r[1], odd1 = r[3];
        if (Width == 8) {
            // Two rows a register: the low halves are the even rows.
            even0 = _mm512_mask_shuffle_f32x4(r[0], 0xffff, r[0], r[1], _MM_SHUFFLE(1, 0, 1, 0));
            odd0 = _mm512_mask_shuffle_f32x4(r[0], 0xffff, r[0], r[1], _MM_SHUFFLE(3, 2, 3, 2));
            even1 = _mm512_mask_shuffle_f32x4(r[2], 0xffff, r[2], r[3], _MM_SHUFFLE(1, 0, 1, 0));
            odd1 = _mm512_mask_shuffle_f32x4(r[2], 0xffff, r[2], r[3], _MM_SHUFFLE(3, 2, 3, 2));
        }
        const __m512 middle = rowSum(w + 3, _mm512_maskz_permutex2var_ps(inside, even0, lefts, even1),
            _mm512_permutex2var_ps(even0, centres, even1), _mm512_permutex2var_ps(even0, rights, even1));
        const __m512 oddLeft = _mm512_maskz_permutex2var_ps(inside, odd0, lefts, odd1);
        const __m512 oddCentre = _mm512_permutex2var_ps(odd0, centres, odd1);
        const __m512 oddRight = _mm512_permutex2var_ps(odd0, rights, odd1);
        const __m512 lower = rowSum(w + 6, oddLeft, oddCentre, oddRight);
        const __m512 odd = rowSum(w, oddLeft, oddCentre, oddRight);
        // The masked form, all lanes on: GCC 12 builds _mm512_alignr_epi32 from an undefined value.
        const __m512i odds = _mm512_castps_si512(odd);
        const __m512 upper = _mm512_castsi512_ps(
            _mm512_mask_alignr_epi32(odds, 0xffff, odds, _mm512_castps_si512(previous), 16 - outWidth));
        previous = odd;
        storeLanes(output + out, outPlane - out,
            activated<Rectified>(_mm512_add_ps(_mm512_add_ps(upper, middle), lower), bias, slope, low, high));
    }
}

// Whether the stride-1 kernels walk each plane from its end: when the output
// lies a little after the input in the low 12 address bits (less than half a
// page on), a forward walk reads input rows just after storing the output rows
// that match them in those bits, a few rows back, and the loads wait for those
// stores. Where the planes sit in physically contiguous memory (the huge pages
// the service's malloc tunable asks for) the higher address bits match too,
// and the landmark network's 16-, 8- and 4-wide layers took two to four times
// as long, in some processes and not others. A backward walk (the planes from
// the last, each from its last row) reads every input row that an output row
// matches before storing it.
bool walkBackward(const float* input, const float* output)
{
    const uintptr_t ahead = (reinterpret_cast<uintptr_t>(output) - reinterpret_cast<uintptr_t>(input)) % 4096;
    return ahead != 0 && ahead < 2048;
}

// Every plane of a 3x3 depthwise layer with padding 1 on planes whose rows
// are a whole fraction or a whole multiple of a register (FlatShape): each
// register of sums covers sixteen consecutive positions of the plane, so a
// 4- or 8-wide plane fills it with four or two rows instead of one, and its
// taps are lane shifts of the registers (depthwise3x3Shifted). Stride 2 (8-
// and 16-wide planes) picks the taps of sixteen outputs from 64 input
// positions with permutes (depthwise3x3Stride2).
template <bool Rectified, bool Backward>
FSDK_AVX512_ENTRY void depthwise3x3Flat(const float* planes, int channels, int height, int width, int stride,
    const float* allWeights, const float* bias, const float* slopes, const float* lows, const float* highs,
    float* outputs)
{
    const size_t inPlane = static_cast<size_t>(height) * width;
    const int outHeight = (height - 1) / stride + 1, outWidth = (width - 1) / stride + 1;
    const int outPlane = outHeight * outWidth;
    for (int n = 0; n < channels; ++n) {
        const int c = Backward ? channels - 1 - n : n;
        const float* const input = planes + c * inPlane;
        float* const output = outputs + static_cast<size_t>(c) * outPlane;
        const float* const weights = allWeights + 9 * c;
        const __m512 b = _mm512_set1_ps(bias[c]), s = _mm512_set1_ps(slopes[c]);
        const __m512 lo = _mm512_set1_ps(lows[c]), hi = _mm512_set1_ps(highs[c]);
        if (stride == 1) {
            if (width == 4)
                depthwise3x3Shifted<4, Rectified, Backward>(
                    input, static_cast<int>(inPlane), weights, b, s, lo, hi, output);
            else
                depthwise3x3Shifted<8, Rectified, Backward>(
                    input, static_cast<int>(inPlane), weights, b, s, lo, hi, output);
            continue;
        }
        if (width == 8)
            depthwise3x3Stride2<8, Rectified>(
                input, static_cast<int>(inPlane), outPlane, weights, b, s, lo, hi, output);
        else
            depthwise3x3Stride2<16, Rectified>(
                input, static_cast<int>(inPlane), outPlane, weights, b, s, lo, hi, output);
    }
}

// Lanes 0 to 7: the sums of the pairs of lanes of a; lanes 8 to 15: those of b.
FSDK_AVX512_KERNEL __m512 pairSums(__m512 a, __m512 b)
{
    const __m512i evens = evenLanes();
    const __m512i odds = oddLanes();
    return _mm512_add_ps(_mm512_permutex2var_ps(a, evens, b), _mm512_permutex2var_ps(a, odds, b));
}

// A global depthwise layer (the kernel covers the whole plane, no padding):
// one weighted sum per plane, sixteen planes at a time. Each plane's products
// are summed into one register, and four rounds of pairwise sums fold the
// sixteen registers into one that holds the sixteen planes' totals, which
// take their bias and activation together.
FSDK_AVX512_ENTRY void depthwiseGlobal(const float* input, int channels, int plane, const float* weights,
    const float* bias, const float* slopes, const float* lows, const float* highs, float* output)
{
    for (int first = 0; first < channels; first += 16) {
        __m512 sums[16];
        for (int k = 0; k < 16; ++k) {
            sums[k] = _mm512_setzero_ps();
            if (first + k >= channels)
                continue;
            const float* x = input + static_cast<size_t>(first + k) * plane;
            const float* w = weights + static_cast<size_t>(first + k) * plane;
            for (int p = 0; p < plane; p += 16) {
                const __mmask16 m = lanesBelow(plane - p);
                sums[k] = _mm512_fmadd_ps(
                    _mm512_maskz_loadu_ps(m, w + p), _mm512_maskz_loadu_ps(m, x + p), sums[k]);
            }
        }
        for (int count = 16; count > 1; count /= 2) {
            for (int k = 0; k < count / 2; ++k)
                sums[k] = pairSums(sums[2 * k], sums[2 * k + 1]);
        }
        const __mmask16 m = lanesBelow(channels - first);
        _mm512_mask_storeu_ps(output + first, m,
            finish(sums[0], _mm512_maskz_loadu_ps(m, bias + first), _mm512_maskz_loadu_ps(m, slopes + first),
                _mm512_maskz_loadu_ps(m, lows + first), _mm512_maskz_loadu_ps(m, highs + first)));
    }
}

#endif // __x86_64__

// Whether depthwise3x3Flat takes planes of this size: rows of 4 or 8
// positions at stride 1; of 8 or 16 at stride 2 (from 32 positions on, the
// sums of the odd columns cost as much as the permutes of depthwise3x3 save).
bool flatShape(int width, int stride)
{
    return stride == 1 ? width == 4 || width == 8 : width == 8 || width == 16;
}

} // namespace

bool DepthwiseConvolution::takes(const cv::dnn::LayerParams& params)
{
    if (!plainConvolution(params))
        return false;
    const cv::Mat& kernel = params.blobs[0];
    const int group = groupOf(params);
    if (group <= 1 || kernel.size[0] != group || kernel.size[1] != 1)
        return false;
    const int stride = strideOf(params);
    const int pad = padOf(params);
    return (stride == 1 || stride == 2) && pad >= 0 && pad < std::min(kernel.size[2], kernel.size[3]);
}

DepthwiseConvolution::DepthwiseConvolution(const cv::dnn::LayerParams& params)
    : FoldedConvolution(params)
{
    kernelHeight = params.blobs[0].size[2];
    kernelWidth = params.blobs[0].size[3];
    stride = strideOf(params);
    pad = padOf(params);
    direct3x3 = cpuFeatures().avx512 && kernelHeight == 3 && kernelWidth == 3 && pad == 1;
}

bool DepthwiseConvolution::getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs,
    int /*requiredOutputs*/, std::vector<cv::dnn::MatShape>& outputs,
    std::vector<cv::dnn::MatShape>& /*internals*/) const
{
    CV_Assert(inputs.size() == 1 && inputs[0].size() == 4 && inputs[0][1] == inChannels);
    const int outHeight = (inputs[0][2] + 2 * pad - kernelHeight) / stride + 1;
    const int outWidth = (inputs[0][3] + 2 * pad - kernelWidth) / stride + 1;
    CV_Assert(outHeight > 0 && outWidth > 0);
    outputs.assign(1, cv::dnn::MatShape { inputs[0][0], outChannels, outHeight, outWidth });
    return false;
}

bool DepthwiseConvolution::setActivation(const cv::Ptr<cv::dnn::ActivationLayer>& layer)
{
    const bool taken = FoldedConvolution::setActivation(layer);
    rectified = rectifiedEverywhere();
    return taken;
}

void DepthwiseConvolution::convolve(
    const float* input, int height, int width, float* output, int outHeight, int outWidth)
{
    const size_t inPlane = static_cast<size_t>(height) * width;
    const size_t outPlane = static_cast<size_t>(outHeight) * outWidth;
#if defined(__x86_64__)
    if (cpuFeatures().avx512 && pad == 0 && kernelHeight == height && kernelWidth == width) {
        depthwiseGlobal(input, outChannels, height * width, weights.data(), bias.data(), slopes.data(),
            lows.data(), highs.data(), output);
        return;
    }
    if (direct3x3 && flatShape(width, stride)) {
        using Flat = decltype(&depthwise3x3Flat<false, false>);
        const Flat kernels[2][2] = { { depthwise3x3Flat<false, false>, depthwise3x3Flat<false, true> },
            { depthwise3x3Flat<true, false>, depthwise3x3Flat<true, true> } };
        kernels[rectified][stride == 1 && walkBackward(input, output)](input, outChannels, height, width,
            stride, weights.data(), bias.data(), slopes.data(), lows.data(), highs.data(), output);
        return;
    }
    if (direct3x3 && stride == 1 && width == 16) {
        using Narrow = decltype(&depthwise3x3Narrow<false, false>);
        const Narrow kernels[2][2] = { { depthwise3x3Narrow<false, false>, depthwise3x3Narrow<false, true> },
            { depthwise3x3Narrow<true, false>, depthwise3x3Narrow<true, true> } };
        kernels[rectified][walkBackward(input, output)](input, outChannels, height, weights.data(),
            bias.data(), slopes.data(), lows.data(), highs.data(), output);
        return;
    }
    if (direct3x3 && stride == 2 && width == 32) {
        for (int c = 0; c < outChannels; ++c) {
            (rectified ? depthwise3x3Wide<true> : depthwise3x3Wide<false>)(input + c * inPlane, height,
                weights.data() + static_cast<size_t>(c) * 9,
                PlaneEpilogue { bias[c], slopes[c], lows[c], highs[c] }, output + c * outPlane, outHeight);
        }
        return;
    }
    if (direct3x3) {
        for (int c = 0; c < outChannels; ++c) {
            (rectified ? depthwise3x3<true> : depthwise3x3<false>)(input + c * inPlane, height, width,
                weights.data() + static_cast<size_t>(c) * 9,
                PlaneEpilogue { bias[c], slopes[c], lows[c], highs[c] }, stride, output + c * outPlane,
                outHeight, outWidth);
        }
        return;
    }
#endif
    for (int c = 0; c < outChannels; ++c) {
        float* const plane = output + c * outPlane;
        convolvePlane(input + c * inPlane, height, width, c, plane, outHeight, outWidth);
        if (slopes[c] != 1.f || lows[c] > -std::numeric_limits<float>::max()
            || highs[c] < std::numeric_limits<float>::max())
            activate(plane, outPlane, slopes[c], lows[c], highs[c]);
    }
}

void DepthwiseConvolution::convolvePlane(
    const float* src, int height, int width, int channel, float* dst, int outHeight, int outWidth)
{
    if (pad == 0 && kernelHeight == height && kernelWidth == width) {
        // A global depthwise convolution: one weighted sum per plane, no copy needed.
        *dst = bias[channel]
            + dot(src, weights.data() + static_cast<size_t>(channel) * weightsPerOutput,
                static_cast<size_t>(height) * width);
        return;
    }
    // The input plane goes into a zero-bordered copy split into stride x stride
    // phase planes (row and column modulo stride). Output k = y * phaseCols + x
    // then reads every tap at a fixed offset from k in one of the phase planes,
    // so each sum is one flat loop with no border tests, which the compiler
    // vectorises; the columns past outWidth are computed and dropped.
    const int paddedHeight = height + 2 * pad;
    const int paddedWidth = width + 2 * pad;
    const int phaseRows = (paddedHeight + stride - 1) / stride;
    const int phaseCols = (paddedWidth + stride - 1) / stride;
    const size_t phaseSize = static_cast<size_t>(phaseRows) * phaseCols;
    // Slack after the phases: the last row's dropped columns read past it.
    const size_t paddedSize = phaseSize * stride * stride + kernelWidth;
    if (padded.size() != paddedSize || paddedFor != cv::Size(width, height)) {
        // The borders are never written below, so they stay zero for every plane of this size.
        padded.assign(paddedSize, 0.f);
        paddedFor = cv::Size(width, height);
    }
    for (int y = 0; y < height; ++y) {
        const float* row = src + static_cast<size_t>(y) * width;
        const int r = y + pad;
        float* const planes
            = padded.data() + (r % stride) * stride * phaseSize + static_cast<size_t>(r / stride) * phaseCols;
        if (stride == 1) {
            std::memcpy(planes + pad, row, sizeof(float) * width);
            continue;
        }
        // Stride 2: padded column c goes to phase c % 2 at index c / 2.
        float* const even = planes + pad / 2;
        float* const odd = planes + phaseSize + pad / 2;
        if (pad % 2 == 0)
            splitColumns(row, width, even, odd);
        else
            splitColumns(row, width, odd, even + 1);
    }

    const int taps = kernelHeight * kernelWidth;
    const float* w = weights.data() + static_cast<size_t>(channel) * taps;
    const float b = bias[channel];
    const auto tap = [&](int i, int j) {
        return padded.data() + ((i % stride) * stride + j % stride) * phaseSize
            + static_cast<size_t>(i / stride) * phaseCols + j / stride;
    };
    if (kernelHeight == 3 && kernelWidth == 3 && outWidth >= kDirectRowWidth) {
        // Wide rows: each output row straight into place.
        for (int y = 0; y < outHeight; ++y) {
            const size_t offset = static_cast<size_t>(y) * phaseCols;
            const float* const taps[9] = { tap(0, 0) + offset, tap(0, 1) + offset, tap(0, 2) + offset,
                tap(1, 0) + offset, tap(1, 1) + offset, tap(1, 2) + offset, tap(2, 0) + offset,
                tap(2, 1) + offset, tap(2, 2) + offset };
            sum3x3(taps, w, b, dst + static_cast<size_t>(y) * outWidth, outWidth);
        }
        return;
    }
    // Narrow rows: one flat pass over whole phase rows, then the valid columns copied out.
    const size_t count = static_cast<size_t>(outHeight) * phaseCols;
    accumulator.resize(count);
    float* __restrict acc = accumulator.data();
    if (kernelHeight == 3 && kernelWidth == 3) {
        const float* const taps[9] = { tap(0, 0), tap(0, 1), tap(0, 2), tap(1, 0), tap(1, 1), tap(1, 2),
            tap(2, 0), tap(2, 1), tap(2, 2) };
        sum3x3(taps, w, b, acc, count);
    } else {
        std::fill(acc, acc + count, b);
        for (int i = 0; i < kernelHeight; ++i) {
            for (int j = 0; j < kernelWidth; ++j)
                addTap(tap(i, j), w[i * kernelWidth + j], acc, count);
        }
    }
    for (int y = 0; y < outHeight; ++y)
        std::memcpy(dst + static_cast<size_t>(y) * outWidth, acc + static_cast<size_t>(y) * phaseCols,
            sizeof(float) * outWidth);
}

bool DepthwiseConvolution::convolvesRows(int width, int layerStride) const
{
    return direct3x3 && stride == layerStride && !flatShape(width, stride);
}

void DepthwiseConvolution::convolveRows(const float* input, size_t inPlane, int height, int width,
    float* output, size_t outPlane, int outHeight, int outWidth)
{
    CV_Assert(convolvesRows(width, stride));
#if defined(__x86_64__)
    const auto kernel = rectified ? depthwise3x3<true> : depthwise3x3<false>;
    for (int c = 0; c < outChannels; ++c) {
        kernel(input + c * inPlane, height, width, weights.data() + static_cast<size_t>(c) * 9,
            PlaneEpilogue { bias[c], slopes[c], lows[c], highs[c] }, stride, output + c * outPlane, outHeight,
            outWidth);
    }
#else
    (void)input, (void)inPlane, (void)height, (void)output, (void)outPlane, (void)outHeight, (void)outWidth;
#endif
}

} // namespace fsdk
