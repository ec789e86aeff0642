// SPDX-License-Identifier: MIT
// A job run periodically on a thread of its own, with a shorter pause after a failed send.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "urlrequest.h"

class Timer {
public:
    void setInterval(int interval);
    void setIntervalOnErrorSend(int intervalOnErrorSend);
    void stop();
    bool isStopped() const { return clear; }
    // A keep-alive run after every job and at least every periodMs of a pause, so that a
    // long pause still shows the thread alive while a hung job does not. Set before the
    // thread starts.
    void setKeepAlive(std::function<void()> keepAlive, int periodMs);

    // Starts the periodic thread; the job runs at once, then after every pause.
    // The caller joins or detaches the returned thread; the timer must outlive it.
    template <typename Function>
    std::thread setInterval(Function function, int interval);

    std::atomic<int> interval{0};
    std::atomic<int> intervalOnErrorSend{-1};
    std::atomic<bool> clear{true};

private:
    int nextPause() const;
    void pause(int ms);

    std::function<void()> keepAlive;
    int keepAlivePeriodMs = 0;
};

template <typename Function>
std::thread Timer::setInterval(Function function, int interval)
{
    if (interval >= 0)
        this->interval = interval;
    clear = false;
    return std::thread([this, function]() mutable {
        while (!clear) {
            function();
            if (keepAlive)
                keepAlive();
            if (clear)
                break;
            pause(nextPause());
        }
    });
}
