// SPDX-License-Identifier: MIT
// Interval and stop control of a running timer.
#include "timer.h"

#include <utility>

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
    // Only sets the flag, so a running job or pause is not cut short; the thread ends when the
    // loop next checks it.
    clear = true;
}

// The pause after a job is intervalOnErrorSend when it is positive and the last send failed, else
// interval.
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

void Timer::pause(int ms)
{
    if (!keepAlive || keepAlivePeriodMs <= 0) {
        if (ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return;
    }
    // E.g. 25000 ms with a 10000 ms period sleeps 10000, 10000 and 5000 ms, and runs keepAlive
    // after each.
    while (ms > 0) {
        const int slice = ms < keepAlivePeriodMs ? ms : keepAlivePeriodMs;
        std::this_thread::sleep_for(std::chrono::milliseconds(slice));
        ms -= slice;
        keepAlive();
    }
}
