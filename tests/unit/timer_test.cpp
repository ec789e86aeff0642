// SPDX-License-Identifier: MIT
// Interval timers: order of runs, pauses, the on-error pause and stopping.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <csignal>
#include <mutex>
#include <unistd.h>

#include "timer.h"
#include "urlrequest.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Counts runs and lets the test wait (bounded) for a given count.
struct RunCounter {
    std::mutex m;
    std::condition_variable cv;
    int runs = 0;

    void hit()
    {
        std::lock_guard<std::mutex> lock(m);
        ++runs;
        cv.notify_all();
    }
    bool waitFor(int count, milliseconds bound = milliseconds(5000))
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, bound, [&] { return runs >= count; });
    }
    int value()
    {
        std::lock_guard<std::mutex> lock(m);
        return runs;
    }
};

TEST(TimerTest, NegativeStartIntervalKeepsZeroAndRunsBackToBack)
{
    Timer timer;
    RunCounter counter;
    std::thread t = timer.setInterval([&] { counter.hit(); }, -1);
    EXPECT_FALSE(timer.isStopped());
    EXPECT_TRUE(counter.waitFor(50));
    timer.stop();
    t.join();
    EXPECT_EQ(timer.interval, 0);
}

TEST(TimerTest, StopDuringJobEndsWithoutPause)
{
    Timer timer;
    RunCounter counter;
    const auto start = Clock::now();
    std::thread t = timer.setInterval(
        [&] {
            counter.hit();
            timer.stop();
        },
        60000);
    t.join(); // would take a minute if a pause followed the last run
    EXPECT_EQ(counter.value(), 1);
    EXPECT_LT(Clock::now() - start, milliseconds(30000));
}

TEST(TimerTest, StopDuringPauseRunsNoMore)
{
    Timer timer;
    RunCounter counter;
    std::thread t = timer.setInterval([&] { counter.hit(); }, 300);
    ASSERT_TRUE(counter.waitFor(1));
    timer.stop();
    t.join();
    EXPECT_EQ(counter.value(), 1);
}

TEST(TimerTest, OnErrorPauseFollowsLastSendStatus)
{
    // The thread is left asleep in a long pause: the timer must outlive it.
    static Timer timer;
    timer.setIntervalOnErrorSend(20);
    static RunCounter counter;
    UrlRequest::LastSendError = -13;
    // The normal pause is long; only the on-error pause lets runs follow quickly.
    std::thread t = timer.setInterval([] { counter.hit(); }, 600000);
    EXPECT_TRUE(counter.waitFor(3));
    UrlRequest::LastSendError = 0; // a success restores the long pause
    const int seen = counter.value();
    timer.stop();
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_LE(counter.value(), seen + 1);
    t.detach(); // asleep for the long pause; it ends on its own without running the job again
}

TEST(TimerTest, OnErrorRuleOffWhenNotPositive)
{
    static Timer timer;
    timer.setIntervalOnErrorSend(0);
    static RunCounter counter;
    UrlRequest::LastSendError = -13;
    std::thread t = timer.setInterval([] { counter.hit(); }, 600000);
    ASSERT_TRUE(counter.waitFor(1));
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(counter.value(), 1);
    UrlRequest::LastSendError = 0;
    timer.stop();
    t.detach();
}

TEST(TimerTest, NewIntervalAppliesFromNextPause)
{
    Timer timer;
    RunCounter counter;
    std::thread t = timer.setInterval([&] { counter.hit(); }, 150);
    ASSERT_TRUE(counter.waitFor(1));
    timer.setInterval(0);
    EXPECT_TRUE(counter.waitFor(30));
    timer.stop();
    t.join();
}

// Threads of this process, from /proc/self/task.
int threadCount()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir))
            count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

// The thread count once it is at most `most`, or after a bounded wait. A
// timer marks its thread ended just before the thread returns, and a detached
// thread leaves the task list a moment later (slowly under ThreadSanitizer).
int settledThreadCount(int most)
{
    const auto bound = Clock::now() + milliseconds(5000);
    int count = threadCount();
    while (count > most && Clock::now() < bound) {
        std::this_thread::sleep_for(milliseconds(5));
        count = threadCount();
    }
    return count;
}

// Notes how many runs of the job overlap.
struct Overlap {
    std::atomic<int> inJob { 0 };
    std::atomic<int> most { 0 };
    std::atomic<int> runs { 0 };

    void run(milliseconds length)
    {
        const int now = ++inJob;
        int seen = most;
        while (now > seen && !most.compare_exchange_weak(seen, now)) { }
        std::this_thread::sleep_for(length);
        --inJob;
        ++runs;
    }
};

TEST(TimerTest, QuickStopAndStartKeepsOneThread)
{
    // ThreadSanitizer's runtime starts a thread of its own with the process's
    // first thread: have that happen before counting.
    std::thread([] {}).join();
    const int before = threadCount();
    Overlap overlap;
    {
        Timer timer;
        for (int i = 0; i < 30; ++i) {
            timer.stop();
            timer.setInterval([&] { overlap.run(milliseconds(20)); }, 5).detach();
            std::this_thread::sleep_for(milliseconds(i % 3 == 0 ? 0 : 15));
        }
        EXPECT_LE(settledThreadCount(before + 1), before + 1);
        timer.stop();
        const auto bound = Clock::now() + milliseconds(5000);
        while (timer.threadRunning() && Clock::now() < bound)
            std::this_thread::sleep_for(milliseconds(5));
        EXPECT_FALSE(timer.threadRunning());
    }
    EXPECT_EQ(overlap.most, 1);
    EXPECT_GT(overlap.runs, 0);
    // Threads other tests left behind may end meanwhile; none of ours is left.
    EXPECT_LE(settledThreadCount(before), before);
}

TEST(TimerTest, StartWhileOldJobHangsKeepsTheOldThread)
{
    // The old thread is still in its job after the bounded wait: it goes on
    // as the only thread, with the new interval.
    Overlap overlap;
    std::atomic<bool> holdFirst { true };
    std::atomic<int> calls { 0 };
    Timer timer;
    auto job = [&] {
        if (++calls == 1)
            while (holdFirst)
                std::this_thread::sleep_for(milliseconds(5));
        overlap.run(milliseconds(1));
    };
    timer.setInterval(job, 10).detach();
    while (calls == 0)
        std::this_thread::sleep_for(milliseconds(1));
    timer.stop();
    const int before = threadCount();
    std::thread second = timer.setInterval(job, 10);
    EXPECT_FALSE(timer.isStopped());
    second.join();
    EXPECT_LE(threadCount(), before);
    holdFirst = false;
    const auto bound = Clock::now() + milliseconds(5000);
    while (overlap.runs < 5 && Clock::now() < bound)
        std::this_thread::sleep_for(milliseconds(5));
    EXPECT_GE(overlap.runs, 5);
    EXPECT_EQ(overlap.most, 1);
    EXPECT_TRUE(timer.threadRunning());
}

volatile bool keepRecursing = true;

int overflowStack(int depth)
{
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (!keepRecursing)
        return frame[0];
    return overflowStack(depth + 1) + frame[0];
}

void reportCrash(int)
{
    static const char text[] = "crash handler ran on a timer thread\n";
    (void)!::write(STDERR_FILENO, text, sizeof text - 1);
    _exit(3);
}

// A job that overflows its thread's stack still reaches a SIGSEGV handler
// that runs on the alternate stack, as the daemon's backtrace handler does.
TEST(TimerDeathTest, StackOverflowInAJobReachesTheCrashHandler)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            struct sigaction action { };
            action.sa_handler = reportCrash;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_ONSTACK | SA_RESETHAND;
            sigaction(SIGSEGV, &action, nullptr);
            Timer timer;
            timer.setInterval([] { overflowStack(0); }, 0).join();
        },
        ::testing::ExitedWithCode(3), "crash handler ran on a timer thread");
}

} // namespace
