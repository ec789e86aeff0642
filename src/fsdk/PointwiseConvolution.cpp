// SPDX-License-Identifier: MIT
// Pointwise convolution: weight packing and the register-blocked product.
#include "PointwiseConvolution.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "Avx512Kernel.h"
#include "CpuFeatures.h"

namespace fsdk {

namespace {

constexpr int kRows = 12; // output channels per packed block
constexpr int kColumns = 32; // positions per strip: two AVX-512 registers
constexpr size_t tileBytes = 32 << 10; // gathered input of a tile: most of the first-level cache
constexpr size_t maxTileStrips = 8; // a kilobyte per output plane
constexpr size_t inPlaceBytes = 4 << 10; // planes up to a page are multiplied where they lie

// The epilogue's work per register: the bias alone where every slope is 1
// and no bound is finite, the slopes without the bounds where no bound is
// finite, all of finish() otherwise, and the bias and max(x, +0) for a plain
// ReLU (finishRectified). The steps left out change no value: the sum is
// never -0 (the running sums start at +0), and max(x, -inf) and min(x, +inf)
// are x.
enum Activation { linear, leaky, clamped, rectified };

#if defined(__x86_64__)

// The lanes of a strip's first and second register that hold its first `columns` positions.
inline __mmask16 lowMask(int columns)
{
    return lanesBelow(columns);
}

inline __mmask16 highMask(int columns)
{
    return lanesBelow(columns - 16);
}

// Per output channel of a block: bias, then the activation (see FoldedConvolution).
struct Epilogue {
    const float* bias;
    const float* slope;
    const float* low;
    const float* high;
};

// The running sums of Rows output channels into their planes: bias added,
// activated, and masked to the strip's positions.
template <int Act>
FSDK_AVX512_KERNEL __m512 finishAs(__m512 sum, __m512 bias, __m512 slope, __m512 low, __m512 high)
{
    if (Act == clamped)
        return finish(sum, bias, slope, low, high);
    if (Act == rectified)
        return finishRectified(sum, bias);
    const __mmask16 all = 0xffff; // the masked forms, as in finish()
    const __m512 zero = _mm512_setzero_ps();
    const __m512 v = _mm512_add_ps(sum, bias);
    if (Act == linear)
        return v;
    return _mm512_fmadd_ps(slope, _mm512_mask_min_ps(v, all, v, zero), _mm512_mask_max_ps(v, all, v, zero));
}

template <int Rows, int Halves, int Act>
FSDK_AVX512_KERNEL void storeSums(const __m512 (&sums)[Rows][2], const Epilogue& e, __mmask16 low,
    __mmask16 high, float* out, size_t outStride)
{
    // Unrolled, with the epilogue's pointers in locals that the stores cannot
    // change: a loop over the rows kept the sums in memory, stored after the
    // product and reloaded here, and reloaded the pointers after every store.
    const float* const __restrict biases = e.bias;
    const float* const __restrict slopes = e.slope;
    const float* const __restrict lows = e.low;
    const float* const __restrict highs = e.high;
#pragma GCC unroll 16
    for (int r = 0; r < Rows; ++r, out += outStride) {
        const __m512 b = _mm512_set1_ps(biases[r]);
        const __m512 s = Act == linear || Act == rectified ? b : _mm512_set1_ps(slopes[r]);
        const __m512 lo = Act == clamped ? _mm512_set1_ps(lows[r]) : b;
        const __m512 hi = Act == clamped ? _mm512_set1_ps(highs[r]) : b;
        _mm512_mask_storeu_ps(out, low, finishAs<Act>(sums[r][0], b, s, lo, hi));
        if (Halves == 2)
            _mm512_mask_storeu_ps(out + 16, high, finishAs<Act>(sums[r][1], b, s, lo, hi));
    }
}

// Rows output channels (a packed block, or its first rows) over one strip of
// kColumns positions gathered into contiguous rows: 2 x Rows running sums of
// sixteen, two aligned input loads and Rows broadcast weights per input
// channel. The masks cover the strip's positions, so the sums go straight into
// the output planes, bias added and activated, and never past the end of a plane.
// Halves is 1 for a strip of at most 16 positions: the second register's sums
// would all be dropped, so they are not computed.
template <int Rows, int Halves, int Act>
FSDK_AVX512_KERNEL void productBlock(const float* w, const Epilogue& e, const float* strip, int inChannels,
    __mmask16 low, __mmask16 high, float* out, size_t outStride)
{
    __m512 sums[Rows][2];
#pragma GCC unroll 16
    for (int r = 0; r < Rows; ++r)
        sums[r][0] = sums[r][1] = _mm512_setzero_ps();
    for (int c = 0; c < inChannels; ++c, w += kRows, strip += kColumns) {
        const __m512 x0 = _mm512_load_ps(strip);
        const __m512 x1 = Halves == 2 ? _mm512_load_ps(strip + 16) : x0;
        for (int r = 0; r < Rows; ++r) {
            const __m512 wr = _mm512_set1_ps(w[r]);
            sums[r][0] = _mm512_fmadd_ps(wr, x0, sums[r][0]);
            if (Halves == 2)
                sums[r][1] = _mm512_fmadd_ps(wr, x1, sums[r][1]);
        }
    }
    storeSums<Rows, Halves, Act>(sums, e, low, high, out, outStride);
}

template <int Rows, int Halves, int Act>
FSDK_AVX512_ENTRY __attribute__((noinline)) void productRows(const float* w, const Epilogue& e,
    const float* strip, int inChannels, __mmask16 low, __mmask16 high, float* out, size_t outStride)
{
    productBlock<Rows, Halves, Act>(w, e, strip, inChannels, low, high, out, outStride);
}

// The same product with the inputs read in place: the strip's row for input
// channel c and tap t starts at base + c * plane + offsets[t] (taps per
// channel), where a convolution's taps over zero-bordered planes lie.
template <int Rows, int Halves, int Act>
FSDK_AVX512_ENTRY __attribute__((noinline)) void productTaps(const float* w, const Epilogue& e,
    const float* base, size_t plane, const int* offsets, int taps, int inChannels, __mmask16 low,
    __mmask16 high, float* out, size_t outStride)
{
    __m512 sums[Rows][2];
#pragma GCC unroll 16
    for (int r = 0; r < Rows; ++r)
        sums[r][0] = sums[r][1] = _mm512_setzero_ps();
    for (int c = 0; c < inChannels; ++c, base += plane) {
        for (int t = 0; t < taps; ++t, w += kRows) {
            const float* x = base + offsets[t];
            const __m512 x0 = _mm512_loadu_ps(x);
            const __m512 x1 = Halves == 2 ? _mm512_loadu_ps(x + 16) : x0;
            for (int r = 0; r < Rows; ++r) {
                const __m512 wr = _mm512_set1_ps(w[r]);
                sums[r][0] = _mm512_fmadd_ps(wr, x0, sums[r][0]);
                if (Halves == 2)
                    sums[r][1] = _mm512_fmadd_ps(wr, x1, sums[r][1]);
            }
        }
    }
    storeSums<Rows, Halves, Act>(sums, e, low, high, out, outStride);
}

using ProductTaps = void (*)(const float*, const Epilogue&, const float*, size_t, const int*, int, int,
    __mmask16, __mmask16, float*, size_t);

// Per activation and half or whole strip, the kernel for 1 to kRows output channels.
template <int Act, int Halves>
constexpr ProductTaps tapsKernels[kRows + 1]
    = { nullptr, productTaps<1, Halves, Act>, productTaps<2, Halves, Act>, productTaps<3, Halves, Act>,
          productTaps<4, Halves, Act>, productTaps<5, Halves, Act>, productTaps<6, Halves, Act>,
          productTaps<7, Halves, Act>, productTaps<8, Halves, Act>, productTaps<9, Halves, Act>,
          productTaps<10, Halves, Act>, productTaps<11, Halves, Act>, productTaps<12, Halves, Act> };

const ProductTaps* const productTapsFor[4][2] = {
    { tapsKernels<linear, 1>, tapsKernels<linear, 2> },
    { tapsKernels<leaky, 1>, tapsKernels<leaky, 2> },
    { tapsKernels<clamped, 1>, tapsKernels<clamped, 2> },
    { tapsKernels<rectified, 1>, tapsKernels<rectified, 2> },
};

// The strip's positions of every input channel into contiguous aligned rows;
// the product then reads each row from the first-level cache once per block,
// where reading the planes in place touched a page per channel every time.
FSDK_AVX512_ENTRY void gatherStrip(
    const float* input, size_t positions, int inChannels, int columns, float* strip)
{
    const __mmask16 low = lowMask(columns), high = highMask(columns);
    for (int c = 0; c < inChannels; ++c, input += positions, strip += kColumns) {
        _mm512_store_ps(strip, _mm512_maskz_loadu_ps(low, input));
        _mm512_store_ps(strip + 16, _mm512_maskz_loadu_ps(high, input + 16));
    }
}

using ProductRows
    = void (*)(const float*, const Epilogue&, const float*, int, __mmask16, __mmask16, float*, size_t);

// The kernel for a block of 1 to kRows output channels (blocks past the last
// full one compute only the channels there are), per activation and for
// strips of at most 16 positions (Halves 1) or more.
template <int Act, int Halves>
constexpr ProductRows rowsKernels[kRows + 1]
    = { nullptr, productRows<1, Halves, Act>, productRows<2, Halves, Act>, productRows<3, Halves, Act>,
          productRows<4, Halves, Act>, productRows<5, Halves, Act>, productRows<6, Halves, Act>,
          productRows<7, Halves, Act>, productRows<8, Halves, Act>, productRows<9, Halves, Act>,
          productRows<10, Halves, Act>, productRows<11, Halves, Act>, productRows<12, Halves, Act> };

const ProductRows* const productFor[4][2] = {
    { rowsKernels<linear, 1>, rowsKernels<linear, 2> },
    { rowsKernels<leaky, 1>, rowsKernels<leaky, 2> },
    { rowsKernels<clamped, 1>, rowsKernels<clamped, 2> },
    { rowsKernels<rectified, 1>, rowsKernels<rectified, 2> },
};

// The kernel for `count` output channels over a strip of `columns` positions.
ProductRows productOf(int act, int count, int columns)
{
    return productFor[act][columns > 16][count];
}

// out[k] = bias[k] + weights of k . x, activated, over all output channels: a map of one position.
FSDK_AVX512_ENTRY void productColumn(
    const float* weights, const Epilogue& e, const float* x, int inChannels, int outChannels, float* out)
{
    const __mmask16 tail = static_cast<__mmask16>((1u << (inChannels % 16)) - 1);
    const int whole = inChannels - inChannels % 16;
    for (int k = 0; k < outChannels; ++k) {
        const float* w = weights + static_cast<size_t>(k) * inChannels;
        __m512 sum = _mm512_setzero_ps();
        for (int c = 0; c < whole; c += 16)
            sum = _mm512_fmadd_ps(_mm512_loadu_ps(w + c), _mm512_loadu_ps(x + c), sum);
        sum = _mm512_fmadd_ps(
            _mm512_maskz_loadu_ps(tail, w + whole), _mm512_maskz_loadu_ps(tail, x + whole), sum);
        alignas(64) float lanes[16]; // GCC 12's _mm512_reduce_add_ps warns of an uninitialised value
        _mm512_store_ps(lanes, sum);
        float total = e.bias[k];
        for (float lane : lanes)
            total += lane;
        out[k] = std::min(std::max(total < 0.f ? total * e.slope[k] : total, e.low[k]), e.high[k]);
    }
}

#endif // __x86_64__

} // namespace

bool PointwiseConvolution::available()
{
    return cpuFeatures().avx512;
}

bool PointwiseConvolution::takes(const cv::dnn::LayerParams& params)
{
    if (!available() || !plainConvolution(params))
        return false;
    const cv::Mat& kernel = params.blobs[0];
    return groupOf(params) == 1 && kernel.size[2] == 1 && kernel.size[3] == 1 && strideOf(params) == 1
        && padOf(params) == 0;
}

PointwiseConvolution::PointwiseConvolution(const cv::dnn::LayerParams& params)
    : FoldedConvolution(params)
{
}

bool PointwiseConvolution::getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs,
    int /*requiredOutputs*/, std::vector<cv::dnn::MatShape>& outputs,
    std::vector<cv::dnn::MatShape>& /*internals*/) const
{
    CV_Assert(inputs.size() == 1 && inputs[0].size() == 4 && inputs[0][1] == inChannels);
    outputs.assign(1, cv::dnn::MatShape { inputs[0][0], outChannels, inputs[0][2], inputs[0][3] });
    return false;
}

void PointwiseConvolution::weightsChanged()
{
    // Block b holds, for each weight of an output, the weights of output
    // channels b * kRows and on, side by side; rows past the last output are zero.
    const int blocks = (outChannels + kRows - 1) / kRows;
    packedWeights.assign(static_cast<size_t>(blocks) * kRows * weightsPerOutput, 0.f);
    for (int k = 0; k < outChannels; ++k) {
        float* block = packedWeights.data() + static_cast<size_t>(k / kRows) * kRows * weightsPerOutput;
        const float* w = weights.data() + static_cast<size_t>(k) * weightsPerOutput;
        for (int c = 0; c < weightsPerOutput; ++c)
            block[static_cast<size_t>(c) * kRows + k % kRows] = w[c];
    }
}

bool PointwiseConvolution::setActivation(const cv::Ptr<cv::dnn::ActivationLayer>& layer)
{
    const bool taken = FoldedConvolution::setActivation(layer);
    const auto all = [this](const std::vector<float>& values, float value) {
        return std::all_of(values.begin(), values.end(), [value](float v) { return v == value; });
    };
    const float inf = std::numeric_limits<float>::infinity();
    if (!all(lows, -inf) || !all(highs, inf))
        activationKind = clamped;
    else if (all(slopes, 1.f))
        activationKind = linear;
    else
        activationKind = all(slopes, 0.f) ? rectified : leaky; // the bounds are infinite here
    return taken;
}

float* PointwiseConvolution::stripRows(int rows)
{
    strip.resize(static_cast<size_t>(rows) * stripColumns + 16);
    return reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(strip.data()) + 63) & ~uintptr_t(63));
}

#if defined(__x86_64__)

void PointwiseConvolution::multiplyStrip(const float* rows, int columns, float* out, size_t outStride)
{
    multiplyTile(rows, 1, columns, out, outStride);
}

void PointwiseConvolution::multiplyTile(
    const float* rows, int strips, int lastColumns, float* out, size_t outStride)
{
    static_assert(stripColumns == kColumns, "one strip width");
    const size_t stripSize = static_cast<size_t>(weightsPerOutput) * kColumns;
    for (int block = 0; block < outChannels; block += kRows) {
        const int count = std::min(kRows, outChannels - block);
        const float* w = packedWeights.data() + static_cast<size_t>(block) * weightsPerOutput;
        const Epilogue e { bias.data() + block, slopes.data() + block, lows.data() + block,
            highs.data() + block };
        float* const blockOut = out + static_cast<size_t>(block) * outStride;
        for (int s = 0; s < strips; ++s) {
            const int columns = s + 1 == strips ? lastColumns : kColumns;
            productOf(activationKind, count, columns)(w, e, rows + s * stripSize, weightsPerOutput,
                lowMask(columns), highMask(columns), blockOut + static_cast<size_t>(s) * kColumns, outStride);
        }
    }
}

void PointwiseConvolution::multiplyTaps(const float* base, size_t plane, const int* offsets, int taps,
    size_t positions, float* out, size_t outStride)
{
    const int channels = weightsPerOutput / taps;
    for (int block = 0; block < outChannels; block += kRows) {
        const int count = std::min(kRows, outChannels - block);
        const float* w = packedWeights.data() + static_cast<size_t>(block) * weightsPerOutput;
        const Epilogue e { bias.data() + block, slopes.data() + block, lows.data() + block,
            highs.data() + block };
        float* const blockOut = out + static_cast<size_t>(block) * outStride;
        for (size_t first = 0; first < positions; first += kColumns) {
            const int columns = static_cast<int>(std::min<size_t>(kColumns, positions - first));
            productTapsFor[activationKind][columns > 16][count](w, e, base + first, plane, offsets, taps,
                channels, lowMask(columns), highMask(columns), blockOut + first, outStride);
        }
    }
}

void PointwiseConvolution::convolve(
    const float* input, int height, int width, float* output, int /*outHeight*/, int /*outWidth*/)
{
    const size_t positions = static_cast<size_t>(height) * width;
    if (positions == 1) {
        productColumn(weights.data(), Epilogue { bias.data(), slopes.data(), lows.data(), highs.data() },
            input, inChannels, outChannels, output);
        return;
    }
    if (positions <= inPlaceBytes / sizeof(float)) {
        // Small maps: the planes are read where they lie, which saves copying
        // every strip while the whole map stays in the second-level cache.
        // The strips run inside their planes; a last strip that would run
        // past its plane (neither 16 nor 32 positions) is copied as below.
        const size_t inPlace = positions % 16 == 0 ? positions : positions - positions % kColumns;
        const int offset = 0;
        if (inPlace > 0)
            multiplyTaps(input, positions, &offset, 1, inPlace, output, positions);
        if (inPlace < positions) {
            const int columns = static_cast<int>(positions - inPlace);
            float* const rows = stripRows(inChannels);
            gatherStrip(input + inPlace, positions, inChannels, columns, rows);
            multiplyTile(rows, 1, columns, output + inPlace, positions);
        }
        return;
    }
    // Tile by tile, every block of output channels over the tile's strips:
    // the tile's input rows stay in the first-level cache while the blocks'
    // weights stream past, and each block writes a run of up to a kilobyte
    // into each of its output planes, which the hardware prefetcher follows;
    // a strip at a time wrote 128 bytes into every plane of the layer, more
    // streams than it tracks, and each line came from memory only when written.
    const size_t stripSize = static_cast<size_t>(inChannels) * kColumns;
    const int tileStrips
        = static_cast<int>(std::clamp<size_t>(tileBytes / (stripSize * sizeof(float)), 1, maxTileStrips));
    float* const rows = stripRows(inChannels * tileStrips);
    for (size_t first = 0; first < positions; first += static_cast<size_t>(tileStrips) * kColumns) {
        int strips = 0, columns = 0;
        for (size_t at = first; at < positions && strips < tileStrips; at += kColumns, ++strips) {
            columns = static_cast<int>(std::min<size_t>(kColumns, positions - at));
            gatherStrip(input + at, positions, inChannels, columns, rows + strips * stripSize);
        }
        multiplyTile(rows, strips, columns, output + first, positions);
    }
}

#else

// takes() accepts no layer where AVX-512 is unknown.
void PointwiseConvolution::multiplyStrip(const float*, int, float*, size_t)
{
    CV_Error(cv::Error::StsNotImplemented, "pointwise convolution without AVX-512");
}

void PointwiseConvolution::multiplyTile(const float*, int, int, float*, size_t)
{
    CV_Error(cv::Error::StsNotImplemented, "pointwise convolution without AVX-512");
}

void PointwiseConvolution::multiplyTaps(const float*, size_t, const int*, int, size_t, float*, size_t)
{
    CV_Error(cv::Error::StsNotImplemented, "pointwise convolution without AVX-512");
}

void PointwiseConvolution::convolve(const float*, int, int, float*, int, int)
{
    CV_Error(cv::Error::StsNotImplemented, "pointwise convolution without AVX-512");
}

#endif

void PointwiseConvolution::convolveRows(
    const float* input, size_t inPlane, size_t positions, float* output, size_t outPlane)
{
    const int offset = 0;
    multiplyTaps(input, inPlane, &offset, 1, positions, output, outPlane);
}

} // namespace fsdk
