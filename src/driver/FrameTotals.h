// SPDX-License-Identifier: MIT
// Pixel sums over a frame for the driver's monotony test, in one vectorised pass.
#pragma once

#include <cstddef>
#include <cstdint>

namespace BiometryDriverEngineImplementation {

// Sums over every pixel of a frame, where c = c0 + c1 + c2 is the sum of its
// three colour bytes (0 to 765) and g = c / 3 its grey level (integer division).
struct FrameTotals {
    uint64_t pixels = 0;
    uint64_t channelSum = 0; // sum of c
    uint64_t grey = 0; // sum of g
    uint64_t greySquares = 0; // sum of g * g

    // Rows of three- or four-byte pixels (the fourth byte is not a colour).
    static FrameTotals of(const uint8_t* data, int width, int height, size_t rowSize, int pixelBytes);

    // The mean of c / 3 over the frame (exact division).
    double mean() const;
    // The root mean square of g minus that mean: the deviation of the grey
    // levels around the mean. Computed from the exact integer sums, so a frame
    // on a limit of the test lands exactly on it.
    double deviation() const;
};

} // namespace BiometryDriverEngineImplementation
