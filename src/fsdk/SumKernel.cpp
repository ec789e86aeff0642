// SPDX-License-Identifier: MIT
// Element-wise sums, written for the loop vectoriser.
#include "SumKernel.h"

#include "SimdKernel.h"

namespace fsdk {

namespace {

FSDK_KERNEL void add(const float* a, const float* b, float* out, size_t count)
{
    for (size_t k = 0; k < count; ++k)
        out[k] = a[k] + b[k];
}

} // namespace

void addPlanes(const float* a, const float* b, float* out, size_t count)
{
    add(a, b, out, count);
}

} // namespace fsdk
