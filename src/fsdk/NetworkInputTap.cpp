// SPDX-License-Identifier: MIT
// The installed observer of network inputs.
#include "NetworkInputTap.h"

#include <atomic>

namespace fsdk {

namespace {

std::atomic<NetworkInputTap::Observer> installed { nullptr };

} // namespace

void NetworkInputTap::observe(Observer observer)
{
    installed = observer;
}

void NetworkInputTap::seen(const char* model, const cv::Mat& blob)
{
    const Observer observer = installed.load(std::memory_order_acquire);
    if (observer != nullptr)
        observer(model, blob);
}

} // namespace fsdk
