// SPDX-License-Identifier: MIT
// Interval and stop control of a running timer.
#include "timer.h"

#include <algorithm>
#include <utility>

Timer::~Timer()
{
    std::unique_lock<std::mutex> lock(mutex);
    clear = true;
    changed.notify_all();
    // The job bounds itself (every exchange and capture has its time-out).
    while (running && !waitEnded(lock, std::chrono::seconds(60))) { }
}

void Timer::setInterval(int interval)
{
    this->interval = interval;
}

void Timer::setIntervalOnErrorSend(int intervalOnErrorSend)
{
    this->intervalOnErrorSend = intervalOnErrorSend;
}

void Timer::stop()
{
    std::lock_guard<std::mutex> lock(mutex);
    clear = true;
    changed.notify_all();
}

bool Timer::threadRunning() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return running;
}

int Timer::nextPause() const
{
    const int onError = intervalOnErrorSend;
    if (onError > 0 && UrlRequest::LastSendError != 0)
        return onError;
    return interval;
}

void Timer::setKeepAlive(std::function<void()> keepAlive, int periodMs)
{
    this->keepAlive = std::move(keepAlive);
    keepAlivePeriodMs = periodMs;
}

bool Timer::pause(int milliseconds)
{
    std::unique_lock<std::mutex> lock(mutex);
    if (milliseconds <= 0)
        return !clear;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    const bool slices = keepAlive && keepAlivePeriodMs > 0;
    for (;;) {
        const auto sliceEnd = slices
            ? std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(keepAlivePeriodMs))
            : end;
        if (changed.wait_until(lock, sliceEnd, [this] { return clear.load(); }))
            return false;
        if (sliceEnd >= end)
            return true;
        // Outside the lock: stop() must not wait on the keep-alive.
        lock.unlock();
        keepAlive();
        lock.lock();
    }
}

bool Timer::continueOrEnd()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!clear)
        return true;
    running = false;
    // Notified under the lock: once it is released the timer may be gone.
    changed.notify_all();
    return false;
}

bool Timer::waitEnded(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds bound)
{
    return changed.wait_for(lock, bound, [this] { return !running; });
}
