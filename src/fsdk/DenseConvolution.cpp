// SPDX-License-Identifier: MIT
// Dense convolution: geometry, and the gather of a strip's inputs.
#include "DenseConvolution.h"

#include <algorithm>
#include <cstdint>

#include "Avx512Kernel.h"
#include "CpuFeatures.h"

namespace fsdk {

namespace {

#if defined(__x86_64__)

struct Geometry {
    int height, width; // input plane
    int outWidth;
    int kernelHeight, kernelWidth, stride, pad, dilation;
    int channels;
};

// The strip of `columns` output positions from `first` on: row
// (c * kernelHeight + i) * kernelWidth + j holds input channel c at the
// kernel's tap (i, j) of each position, zero where the tap falls outside the
// plane or the position past the strip's end; the weights' own order.
FSDK_AVX512_ENTRY void gatherTaps(
    const float* input, const Geometry& g, int first, int columns, int stripColumns, float* rows)
{
    const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const size_t plane = static_cast<size_t>(g.height) * g.width;
    const int taps = g.kernelHeight * g.kernelWidth;
    for (int half = 0; half < stripColumns / 16; ++half) {
        // Output row and column of each lane's position, and its tap (0, 0) in the input.
        const __m512i position = _mm512_add_epi32(_mm512_set1_epi32(first + 16 * half), lane);
        const __mmask16 inStrip = _mm512_cmplt_epi32_mask(lane, _mm512_set1_epi32(columns - 16 * half));
        alignas(64) int positions[16];
        _mm512_store_si512(positions, position);
        alignas(64) int rowOf[16], columnOf[16];
        for (int l = 0; l < 16; ++l) {
            rowOf[l] = positions[l] / g.outWidth * g.stride - g.pad;
            columnOf[l] = positions[l] % g.outWidth * g.stride - g.pad;
        }
        const __m512i y0 = _mm512_load_si512(rowOf), x0 = _mm512_load_si512(columnOf);
        const __m512i height = _mm512_set1_epi32(g.height), width = _mm512_set1_epi32(g.width);
        for (int i = 0; i < g.kernelHeight; ++i) {
            const __m512i y = _mm512_add_epi32(y0, _mm512_set1_epi32(i * g.dilation));
            const __mmask16 rowInside = _mm512_mask_cmpge_epi32_mask(inStrip, y, _mm512_setzero_si512())
                & _mm512_cmplt_epi32_mask(y, height);
            for (int j = 0; j < g.kernelWidth; ++j) {
                const __m512i x = _mm512_add_epi32(x0, _mm512_set1_epi32(j * g.dilation));
                const __mmask16 inside = _mm512_mask_cmpge_epi32_mask(rowInside, x, _mm512_setzero_si512())
                    & _mm512_cmplt_epi32_mask(x, width);
                const __m512i offset = _mm512_add_epi32(_mm512_mullo_epi32(y, width), x);
                float* row = rows + static_cast<size_t>(i * g.kernelWidth + j) * stripColumns + 16 * half;
                const float* channel = input;
                for (int c = 0; c < g.channels;
                     ++c, channel += plane, row += static_cast<size_t>(taps) * stripColumns)
                    _mm512_store_ps(
                        row, _mm512_mask_i32gather_ps(_mm512_setzero_ps(), inside, offset, channel, 4));
            }
        }
    }
}

// The strip of `columns` output positions of output row y from column x on,
// as gatherTaps lays it out, for strides 1 and 2: the taps of a kernel row sit
// side by side in an input row (stride 1) or on every other column of one
// (stride 2, split off by a permute), so each comes from plain loads, masked
// to the plane where the kernel reaches into the padding.
FSDK_AVX512_ENTRY void loadRowTaps(
    const float* input, const Geometry& g, int y, int x, int columns, int stripColumns, float* rows)
{
    const __m512i evens = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const size_t plane = static_cast<size_t>(g.height) * g.width;
    const int halves = stripColumns / 16;
    // Per kernel column and half: the first input column read, and the masks of the columns inside the plane.
    struct Read {
        int column;
        __mmask16 low, high, lanes;
    };
    Read reads[16][2];
    for (int j = 0; j < g.kernelWidth; ++j) {
        for (int half = 0; half < halves; ++half) {
            const int column = (x + 16 * half) * g.stride - g.pad + j * g.dilation;
            reads[j][half]
                = { column, static_cast<__mmask16>(lanesBelow(g.width - column) & ~lanesBelow(-column)),
                      static_cast<__mmask16>(lanesBelow(g.width - column - 16) & ~lanesBelow(-column - 16)),
                      lanesBelow(columns - 16 * half) };
        }
    }
    float* row = rows;
    for (int c = 0; c < g.channels; ++c) {
        for (int i = 0; i < g.kernelHeight; ++i) {
            const int inputRow = y * g.stride - g.pad + i * g.dilation;
            const bool inside = inputRow >= 0 && inputRow < g.height;
            const float* source
                = inside ? input + c * plane + static_cast<size_t>(inputRow) * g.width : nullptr;
            for (int j = 0; j < g.kernelWidth; ++j, row += stripColumns) {
                for (int half = 0; half < halves; ++half) {
                    const Read& r = reads[j][half];
                    __m512 taps = _mm512_setzero_ps();
                    if (inside && g.stride == 1)
                        taps = _mm512_maskz_loadu_ps(r.low & r.lanes, source + r.column);
                    else if (inside)
                        taps = _mm512_maskz_mov_ps(r.lanes,
                            _mm512_permutex2var_ps(_mm512_maskz_loadu_ps(r.low, source + r.column), evens,
                                _mm512_maskz_loadu_ps(r.high, source + r.column + 16)));
                    _mm512_store_ps(row + 16 * half, taps);
                }
            }
        }
    }
}

// Rows of `width` values from one plane into another with another row length
// (the planes' copies with and without a border): plain and masked moves,
// where a library copy per row cost more than the move itself.
FSDK_AVX512_ENTRY void copyRows(
    const float* source, size_t sourceStride, float* target, size_t targetStride, int rows, int width)
{
    const __mmask16 tail = lanesBelow(width % 16);
    const int whole = width - width % 16;
    for (int y = 0; y < rows; ++y, source += sourceStride, target += targetStride) {
        for (int x = 0; x < whole; x += 16)
            _mm512_storeu_ps(target + x, _mm512_loadu_ps(source + x));
        if (tail != 0)
            _mm512_mask_storeu_ps(target + whole, tail, _mm512_maskz_loadu_ps(tail, source + whole));
    }
}

// One input row into its even and odd columns of the zero-bordered row
// (padded column u = input column + pad): padded column u goes to index u / 2
// of the half for u % 2. Both halves get `halfWidth` values, a multiple of 16;
// columns past the row are zero.
FSDK_AVX512_ENTRY void splitColumns(
    const float* source, int width, int pad, float* even, float* odd, int halfWidth)
{
    const __m512i evens = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odds = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    for (int half = 0; half < halfWidth; half += 16) {
        const int column = 2 * half - pad; // the input column of padded column 2 * half
        const __mmask16 low = static_cast<__mmask16>(lanesBelow(width - column) & ~lanesBelow(-column));
        const __mmask16 high
            = static_cast<__mmask16>(lanesBelow(width - column - 16) & ~lanesBelow(-column - 16));
        const __m512 a = _mm512_maskz_loadu_ps(low, source + column);
        const __m512 b = _mm512_maskz_loadu_ps(high, source + column + 16);
        _mm512_store_ps(even + half, _mm512_permutex2var_ps(a, evens, b));
        _mm512_store_ps(odd + half, _mm512_permutex2var_ps(a, odds, b));
    }
}

#endif // __x86_64__

} // namespace

bool DenseConvolution::takes(const cv::dnn::LayerParams& params)
{
    if (!cpuFeatures().avx512 || !plainConvolution(params, true) || groupOf(params) != 1)
        return false;
    const cv::Mat& kernel = params.blobs[0];
    const int stride = strideOf(params), pad = padOf(params);
    // Padding narrower than the dilated kernel, so every output sees the plane.
    return stride >= 1 && pad >= 0
        && pad < dilationOf(params) * (std::min(kernel.size[2], kernel.size[3]) - 1) + 1
        && !PointwiseConvolution::takes(params);
}

DenseConvolution::DenseConvolution(const cv::dnn::LayerParams& params)
    : PointwiseConvolution(params)
{
    kernelHeight = params.blobs[0].size[2];
    kernelWidth = params.blobs[0].size[3];
    stride = strideOf(params);
    pad = padOf(params);
    dilation = dilationOf(params);
}

bool DenseConvolution::getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, int /*requiredOutputs*/,
    std::vector<cv::dnn::MatShape>& outputs, std::vector<cv::dnn::MatShape>& /*internals*/) const
{
    CV_Assert(inputs.size() == 1 && inputs[0].size() == 4 && inputs[0][1] == inChannels);
    const int outHeight = (inputs[0][2] + 2 * pad - dilation * (kernelHeight - 1) - 1) / stride + 1;
    const int outWidth = (inputs[0][3] + 2 * pad - dilation * (kernelWidth - 1) - 1) / stride + 1;
    CV_Assert(outHeight > 0 && outWidth > 0);
    outputs.assign(1, cv::dnn::MatShape { inputs[0][0], outChannels, outHeight, outWidth });
    return false;
}

void DenseConvolution::convolve(
    const float* input, int height, int width, float* output, int outHeight, int outWidth)
{
#if defined(__x86_64__)
    const Geometry geometry { height, width, outWidth, kernelHeight, kernelWidth, stride, pad, dilation,
        inChannels };
    const int positions = outHeight * outWidth;
    float* const rows = stripRows(weightsPerOutput);
    if (stride == 2) {
        convolveSplit(input, height, width, output, outHeight, outWidth);
        return;
    }
    if (stride == 1 && kernelWidth <= 16 && outWidth % stripColumns == 0) {
        // Rows a whole number of strips wide (the first layers' maps): strips
        // never cross a row, and their taps come from plain loads, a third
        // faster than gathers. A partly filled strip at each row's end costs
        // more than the gathers save.
        for (int y = 0; y < outHeight; ++y) {
            for (int x = 0; x < outWidth; x += stripColumns) {
                loadRowTaps(input, geometry, y, x, stripColumns, stripColumns, rows);
                multiplyStrip(rows, stripColumns, output + static_cast<size_t>(y) * outWidth + x,
                    static_cast<size_t>(positions));
            }
        }
        return;
    }
    if (stride == 1) {
        convolvePadded(input, height, width, output, outHeight, outWidth);
        return;
    }
    // Strides past 2.
    for (int first = 0; first < positions; first += stripColumns) {
        const int columns = std::min(stripColumns, positions - first);
        gatherTaps(input, geometry, first, columns, stripColumns, rows);
        multiplyStrip(rows, columns, output + first, static_cast<size_t>(positions));
    }
#else
    (void)input, (void)height, (void)width, (void)output, (void)outHeight, (void)outWidth;
    CV_Error(cv::Error::StsNotImplemented, "dense convolution without AVX-512");
#endif
}

void DenseConvolution::convolvePadded(
    const float* input, int height, int width, float* output, int outHeight, int outWidth)
{
#if defined(__x86_64__)
    // The input planes go into zero-bordered copies, paddedWidth columns a
    // row. An output position's taps then lie at fixed offsets from it when
    // positions are counted in rows of paddedWidth as well: each strip of 32
    // such positions reads every tap with plain loads, where counting them in
    // output rows needed a gather per tap (rows that are not a whole number
    // of strips wide). The columns past outWidth are computed and dropped.
    const int paddedHeight = height + 2 * pad, paddedWidth = width + 2 * pad;
    const size_t plane = static_cast<size_t>(paddedHeight) * paddedWidth;
    // Slack past the last plane: the last strip and the taps right of it read past its end.
    const size_t paddedSize
        = plane * inChannels + stripColumns + static_cast<size_t>(dilation) * (kernelWidth - 1);
    if (padded.size() != paddedSize || paddedFor != cv::Size(width, height)) {
        // The borders and the slack are never written below, so they stay zero.
        padded.assign(paddedSize, 0.f);
        paddedFor = cv::Size(width, height);
    }
    for (int c = 0; c < inChannels; ++c) {
        copyRows(input + static_cast<size_t>(c) * height * width, width,
            padded.data() + c * plane + static_cast<size_t>(pad) * paddedWidth + pad, paddedWidth, height,
            width);
    }
    const int taps = kernelHeight * kernelWidth;
    tapOffsets.resize(taps);
    for (int i = 0; i < kernelHeight; ++i) {
        for (int j = 0; j < kernelWidth; ++j)
            tapOffsets[i * kernelWidth + j] = (i * paddedWidth + j) * dilation;
    }
    // Products over whole padded rows, then the valid columns copied out.
    const size_t positions = static_cast<size_t>(outHeight) * paddedWidth;
    products.resize(positions * outChannels);
    multiplyTaps(padded.data(), plane, tapOffsets.data(), taps, positions, products.data(), positions);
    const size_t outPlane = static_cast<size_t>(outHeight) * outWidth;
    for (int k = 0; k < outChannels; ++k)
        copyRows(products.data() + k * positions, paddedWidth, output + k * outPlane, outWidth, outHeight,
            outWidth);
#else
    (void)input, (void)height, (void)width, (void)output, (void)outHeight, (void)outWidth;
#endif
}

void DenseConvolution::convolveSplit(
    const float* input, int height, int width, float* output, int outHeight, int outWidth)
{
    splitInput(input, height, width);
    splitRows(0, outHeight, outWidth, output, static_cast<size_t>(outHeight) * outWidth);
}

void DenseConvolution::splitInput(const float* input, int height, int width)
{
#if defined(__x86_64__)
    // Each zero-bordered input row is split into its even and odd columns,
    // halfWidth values each, the halves of a channel one plane of paddedHeight
    // rows after the other. Output column x's tap in kernel column j is then
    // column x + j * dilation / 2 of the half for j * dilation % 2: every tap of
    // a strip of an output row is a plain run, read in place by the product,
    // where the whole-row loads needed a permute per tap and channel and the
    // other rows a gather.
    const int paddedHeight = height + 2 * pad;
    halfWidth = ((width + 2 * pad + 1) / 2 + 15) & ~15;
    const size_t half = static_cast<size_t>(paddedHeight) * halfWidth;
    splitPlane = 2 * half;
    // Slack past the last plane: the last strip and the taps right of it read
    // past its end. The planes start on a cache line, so rows and their runs
    // of 16 do too.
    const size_t paddedSize
        = splitPlane * inChannels + stripColumns + static_cast<size_t>(dilation) * kernelWidth + 16;
    if (padded.size() != paddedSize || paddedFor != cv::Size(width, height)) {
        // The border rows and the slack are never written below, so they stay zero.
        padded.assign(paddedSize, 0.f);
        paddedFor = cv::Size(width, height);
    }
    float* const planes
        = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(padded.data()) + 63) & ~uintptr_t(63));
    for (int c = 0; c < inChannels; ++c) {
        float* even = planes + c * splitPlane + static_cast<size_t>(pad) * halfWidth;
        const float* source = input + static_cast<size_t>(c) * height * width;
        for (int y = 0; y < height; ++y, source += width, even += halfWidth)
            splitColumns(source, width, pad, even, even + half, halfWidth);
    }
    const int taps = kernelHeight * kernelWidth;
    tapOffsets.resize(taps);
    for (int i = 0; i < kernelHeight; ++i) {
        for (int j = 0; j < kernelWidth; ++j) {
            const int column = j * dilation;
            tapOffsets[i * kernelWidth + j]
                = static_cast<int>((column % 2) * half) + i * dilation * halfWidth + column / 2;
        }
    }
#else
    (void)input, (void)height, (void)width;
#endif
}

void DenseConvolution::splitRows(int firstRow, int rows, int outWidth, float* output, size_t outPlane)
{
#if defined(__x86_64__)
    // Row by row: output row y starts at padded row 2y.
    const float* const planes
        = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(padded.data()) + 63) & ~uintptr_t(63));
    for (int y = firstRow; y < firstRow + rows; ++y)
        multiplyTaps(planes + static_cast<size_t>(2 * y) * halfWidth, splitPlane, tapOffsets.data(),
            static_cast<int>(tapOffsets.size()), static_cast<size_t>(outWidth),
            output + static_cast<size_t>(y - firstRow) * outWidth, outPlane);
#else
    (void)firstRow, (void)rows, (void)outWidth, (void)output, (void)outPlane;
#endif
}

bool DenseConvolution::convolvesRows() const
{
    return stride == 2;
}

void DenseConvolution::prepareRows(const float* input, int height, int width)
{
    CV_Assert(convolvesRows());
    prepareWeights();
    splitInput(input, height, width);
}

void DenseConvolution::convolveRows(int firstRow, int rows, int outWidth, float* output, size_t outPlane)
{
    CV_Assert(convolvesRows() && !tapOffsets.empty());
    splitRows(firstRow, rows, outWidth, output, outPlane);
}

} // namespace fsdk
