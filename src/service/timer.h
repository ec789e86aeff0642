// SPDX-License-Identifier: MIT
// A job run periodically on a thread of its own, with a shorter pause after a failed send.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "signalstack.h"
#include "urlrequest.h"

class Timer {
public:
    Timer() = default;
    // Stops the thread and waits for it: it reads this object to its end.
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void setInterval(int interval);
    void setIntervalOnErrorSend(int intervalOnErrorSend);
    // Ends the thread: at once when it is pausing, else when its job returns.
    void stop();
    bool isStopped() const { return clear; }
    // Whether the timer's thread still exists (a stopped timer's thread may
    // still be finishing its job).
    bool threadRunning() const;
    // A keep-alive run after every job and at least every periodMs of a pause, so that a
    // long pause still shows the thread alive while a hung job does not. Set before the
    // thread starts.
    void setKeepAlive(std::function<void()> keepAlive, int periodMs);

    // Starts the periodic thread; the job runs at once, then after every pause.
    // The caller joins or detaches the returned thread; the timer must outlive it.
    // A timer has at most one thread: when the thread of an earlier start is
    // still finishing its job after restartWaitBound, that thread is kept on
    // with the new interval (and its own copy of the job), and the returned
    // thread ends at once.
    template <typename Function>
    std::thread setInterval(Function function, int interval);

    // How long a start waits for the previous thread of a stopped timer.
    static constexpr std::chrono::milliseconds restartWaitBound { 3000 };

    std::atomic<int> interval{0};
    std::atomic<int> intervalOnErrorSend{-1};
    std::atomic<bool> clear{true};

private:
    int nextPause() const;
    // Pauses, cut short by stop(); true when the thread goes on.
    bool pause(int milliseconds);
    // True when the thread goes on (a restart may have cleared the stop in
    // the meantime); false when it has ended its life as the timer's thread.
    bool continueOrEnd();
    // Waits for the thread to end; true when it has.
    bool waitEnded(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds bound);

    mutable std::mutex mutex;
    std::condition_variable changed;
    bool running = false; // guarded by mutex
    std::function<void()> keepAlive;
    int keepAlivePeriodMs = 0;
};

template <typename Function>
std::thread Timer::setInterval(Function function, int interval)
{
    if (interval >= 0)
        this->interval = interval;
    std::unique_lock<std::mutex> lock(mutex);
    if (running && !waitEnded(lock, restartWaitBound)) {
        // Still in its job: it carries on as this timer's only thread.
        clear = false;
        return std::thread([] {});
    }
    clear = false;
    running = true;
    return std::thread([this, function]() mutable {
        // A crash in a job must still reach the crash handler.
        signalstack::ThreadStack signalStack;
        for (;;) {
            if (clear && !continueOrEnd())
                return;
            function();
            if (keepAlive)
                keepAlive();
            if (clear && !continueOrEnd())
                return;
            if (!pause(nextPause()) && !continueOrEnd())
                return;
        }
    });
}
