// SPDX-License-Identifier: MIT
// Test seam: makes one chosen call of the engine layer fail, for error paths real models never take.
#pragma once

namespace fsdk {

enum class FaultPoint {
    Detect, // detection reports an error
    Warp, // warping reports an error
    CreateDescriptor, // descriptor creation reports an error
    NullDescriptor, // descriptor creation succeeds without an object
    Extract, // descriptor extraction reports an error
    Save, // the descriptor's archive write fails
    EstimateLivenessRGB, // the single-frame liveness estimation reports an error
};

// Process-wide; nothing is armed in production, and then each check is one atomic load.
class FaultInjection {
public:
    // The nth call (1 = the next one) of point from now on fails, once.
    static void arm(FaultPoint point, int nthCall);
    static void clear();
    // Called by the layer at each point; true when this call is to fail.
    static bool hit(FaultPoint point);
};

} // namespace fsdk
