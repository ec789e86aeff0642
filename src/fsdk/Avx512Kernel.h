// SPDX-License-Identifier: MIT
// FSDK_AVX512_ENTRY and FSDK_AVX512_KERNEL: code built for AVX-512 only, run where the CPU has it.
#pragma once

#if defined(__x86_64__)

#include <immintrin.h>

// Functions marked FSDK_AVX512_ENTRY are built for x86-64-v4 and called only
// after cpuFeatures().avx512 said yes (CpuFeatures.h); FSDK_AVX512_KERNEL marks
// the helpers they inline. Under ThreadSanitizer they are left uninstrumented,
// for the reasons SimdKernel.h gives.
#if defined(__SANITIZE_THREAD__)
#define FSDK_AVX512_ENTRY __attribute__((target("arch=x86-64-v4"), no_sanitize("thread")))
#else
#define FSDK_AVX512_ENTRY __attribute__((target("arch=x86-64-v4")))
#endif
#define FSDK_AVX512_KERNEL FSDK_AVX512_ENTRY __attribute__((always_inline)) inline

namespace fsdk {

// The lanes below n (none for n <= 0, all for n >= 16).
inline __mmask16 lanesBelow(int n)
{
    return static_cast<__mmask16>(n >= 16 ? 0xffffu : n <= 0 ? 0u : (1u << n) - 1);
}

// A layer's output from its sums: bias added, then the activation the layer
// folded (x < 0 ? x * slope : x, clamped to [low, high]; see FoldedConvolution),
// as the positive part plus slope times the negative part: exactly x or
// x * slope all the same, with no comparison whose mask the next step waits
// for (a chain of three compare-and-blend steps held up the depthwise layers).
FSDK_AVX512_KERNEL __m512 finish(__m512 sum, __m512 bias, __m512 slope, __m512 low, __m512 high)
{
    // The masked forms, all lanes on: GCC 12 builds _mm512_max_ps and _mm512_min_ps from an undefined value.
    const __mmask16 all = 0xffff;
    const __m512 zero = _mm512_setzero_ps();
    const __m512 v = _mm512_add_ps(sum, bias);
    const __m512 activated
        = _mm512_fmadd_ps(slope, _mm512_mask_min_ps(v, all, v, zero), _mm512_mask_max_ps(v, all, v, zero));
    const __m512 raised = _mm512_mask_max_ps(activated, all, activated, low);
    return _mm512_mask_min_ps(raised, all, raised, high);
}

// finish() for a plain ReLU (slope 0, no bound finite) in two steps instead
// of six: max(v, +0), with +0 as the second operand, gives +0 for v = +-0 and
// for NaN and v above zero, as finish() does. The one value apart: a sum of
// -inf, which finish() turns into NaN (0 x -inf) and this into +0.
FSDK_AVX512_KERNEL __m512 finishRectified(__m512 sum, __m512 bias)
{
    const __m512 v = _mm512_add_ps(sum, bias);
    return _mm512_mask_max_ps(v, 0xffff, v, _mm512_setzero_ps());
}

} // namespace fsdk

#endif // __x86_64__
