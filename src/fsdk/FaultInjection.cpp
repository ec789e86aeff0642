// SPDX-License-Identifier: MIT
// The armed fault of the test seam, guarded for use from any thread.
#include "FaultInjection.h"

#include <atomic>
#include <mutex>

namespace fsdk {

namespace {

std::atomic<bool> armed { false };
std::mutex faultMutex;
FaultPoint armedPoint = FaultPoint::Detect; // guarded by faultMutex
int callsLeft = 0; // guarded by faultMutex

} // namespace

void FaultInjection::arm(FaultPoint point, int nthCall)
{
    std::lock_guard<std::mutex> lock(faultMutex);
    armedPoint = point;
    callsLeft = nthCall;
    armed = nthCall > 0;
}

void FaultInjection::clear()
{
    std::lock_guard<std::mutex> lock(faultMutex);
    callsLeft = 0;
    armed = false;
}

bool FaultInjection::hit(FaultPoint point)
{
    if (!armed.load(std::memory_order_acquire))
        return false;
    std::lock_guard<std::mutex> lock(faultMutex);
    if (callsLeft <= 0 || point != armedPoint)
        return false;
    if (--callsLeft > 0)
        return false;
    armed = false;
    return true;
}

} // namespace fsdk
