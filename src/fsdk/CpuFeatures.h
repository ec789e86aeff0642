// SPDX-License-Identifier: MIT
// What the processor offers the engine's kernels, asked once per process, in one place.
#pragma once

namespace fsdk {

// Each level includes the ones before it. The kernels built with target
// clones (SimdKernel.h) pick their AVX2 version by themselves; the AVX-512
// layers and the frame sums ask here before they are chosen.
struct CpuFeatures {
    bool avx2 = false; // AVX2 with FMA (x86-64-v3)
    bool avx512 = false; // AVX-512 F, BW, CD, DQ and VL (x86-64-v4): the engine's own layers
    bool avx512Vnni = false; // and VBMI and VNNI: the frame sums sixteen pixels at a time
};

// FSDK_AVX512=0 in the environment makes a processor with AVX-512 count as
// one without (to measure that case on it): avx512 and avx512Vnni are false.
const CpuFeatures& cpuFeatures();

} // namespace fsdk
