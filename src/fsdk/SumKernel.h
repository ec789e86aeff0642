// SPDX-License-Identifier: MIT
// Element-wise sums of float planes for the engine's residual additions.
#pragma once

#include <cstddef>

namespace fsdk {

// out[k] = a[k] + b[k] for k below count; out may be a or b.
void addPlanes(const float* a, const float* b, float* out, size_t count);

} // namespace fsdk
