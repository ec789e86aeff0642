// SPDX-License-Identifier: MIT
// Interval and stop control of a running timer.
#include "timer.h"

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
    clear = true;
}

int Timer::nextPause() const
{
    const int onError = intervalOnErrorSend;
    if (onError > 0 && UrlRequest::LastSendError != 0)
        return onError;
    return interval;
}
