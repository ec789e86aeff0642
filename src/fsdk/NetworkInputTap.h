// SPDX-License-Identifier: MIT
// Benchmark seam: shows every network input to an observer, so another runtime can be timed on the same
// tensors.
#pragma once

#include <opencv2/core.hpp>

namespace fsdk {

// Process-wide; nothing observes in production, and then each call is one atomic load.
class NetworkInputTap {
public:
    // model: the model's file name, as Networks::fileName gives it.
    using Observer = void (*)(const char* model, const cv::Mat& blob);

    // Installs the observer, or removes it with nullptr. Set it while no network runs.
    static void observe(Observer observer);
    // Called by the layer with each input just before its network runs.
    static void seen(const char* model, const cv::Mat& blob);
};

} // namespace fsdk
