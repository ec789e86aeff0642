// SPDX-License-Identifier: MIT
// The feed cycles' exclusion: re-entrant for its holder, bounded for others.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "cycleexclusion.h"

namespace {

using std::chrono::milliseconds;

TEST(CycleExclusionTest, HolderReentersOthersWaitBoundedThenGetIt)
{
    CycleExclusion exclusion;
    ASSERT_TRUE(exclusion.acquire(milliseconds(0)));
    ASSERT_TRUE(exclusion.acquire(milliseconds(0))); // a nested cycle on the same thread

    // Another thread gives up while the holder keeps it.
    EXPECT_FALSE(std::async(std::launch::async, [&] { return exclusion.acquire(milliseconds(50)); }).get());

    // One release of two: still held.
    exclusion.release();
    EXPECT_FALSE(std::async(std::launch::async, [&] { return exclusion.acquire(milliseconds(50)); }).get());

    // A waiter gets it as soon as the last release happens.
    std::promise<void> waiting;
    auto other = std::async(std::launch::async, [&] {
        waiting.set_value();
        const bool got = exclusion.acquire(milliseconds(30000));
        if (got)
            exclusion.release();
        return got;
    });
    waiting.get_future().wait();
    exclusion.release();
    EXPECT_TRUE(other.get());
    EXPECT_TRUE(exclusion.acquire(milliseconds(0)));
    exclusion.release();
}

TEST(CycleExclusionTest, ReleaseByAnotherThreadChangesNothing)
{
    CycleExclusion exclusion;
    ASSERT_TRUE(exclusion.acquire(milliseconds(0)));
    std::async(std::launch::async, [&] { exclusion.release(); }).get();
    EXPECT_FALSE(std::async(std::launch::async, [&] { return exclusion.acquire(milliseconds(20)); }).get());
    exclusion.release();
}

} // namespace
