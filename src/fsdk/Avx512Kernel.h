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
// folded (x < 0 ? x * slope : x, clamped to [low, high]; see FoldedConvolution).
FSDK_AVX512_KERNEL __m512 finish(__m512 sum, __m512 bias, __m512 slope, __m512 low, __m512 high)
{
    const __m512 v = _mm512_add_ps(sum, bias);
    const __m512 activated
        = _mm512_mask_mul_ps(v, _mm512_cmp_ps_mask(v, _mm512_setzero_ps(), _CMP_LT_OQ), v, slope);
    // Blends rather than _mm512_max_ps and _mm512_min_ps, which GCC 12 builds from an undefined value.
    const __m512 raised
        = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(activated, low, _CMP_LT_OQ), activated, low);
    return _mm512_mask_blend_ps(_mm512_cmp_ps_mask(raised, high, _CMP_GT_OQ), raised, high);
}

} // namespace fsdk

#endif // __x86_64__
