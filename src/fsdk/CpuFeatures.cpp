// SPDX-License-Identifier: MIT
// What the processor offers the engine's kernels, asked once per process, in one place.
#include "CpuFeatures.h"

#include <cstdlib>
#include <cstring>

namespace fsdk {

namespace {

bool avx512SwitchedOff()
{
    const char* setting = std::getenv("FSDK_AVX512");
    // Only exactly "0" switches AVX-512 off; an unset variable or any other value leaves it as
    // detected.
    return setting != nullptr && std::strcmp(setting, "0") == 0;
}

CpuFeatures detect()
{
    CpuFeatures features;
#if defined(__x86_64__)
    // __builtin_cpu_init sets up the data __builtin_cpu_supports reads; on other targets every
    // feature stays false.
    __builtin_cpu_init();
    features.avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    features.avx512 = features.avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")
        && __builtin_cpu_supports("avx512cd") && __builtin_cpu_supports("avx512dq")
        && __builtin_cpu_supports("avx512vl") && !avx512SwitchedOff();
    features.avx512Vnni
        = features.avx512 && __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vnni");
#endif
    return features;
}

} // namespace

const CpuFeatures& cpuFeatures()
{
    // A function-local static is initialised once, thread-safely, so detection runs on the first
    // call only.
    static const CpuFeatures features = detect();
    return features;
}

} // namespace fsdk
