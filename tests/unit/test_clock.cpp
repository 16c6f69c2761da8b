/*
 * Checks that GetTime starts near zero when the library loads, resolves microseconds and does not
 * run backwards, within one thread or between threads. The resolution test freezes the clock and
 * moves it by hand, and unfreezes it at its end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "HalvaronConnectionManager.h"
#include "Platform.h"

// The library's load makes the first call (the request manager's constructor).
TEST(Clock, CountsFromTheLibrarysLoad) {
    double first = GetTime();
    EXPECT_GE(first, 0.0);
    EXPECT_LT(first, 10.0);
    EXPECT_GE(GetTime(), first);
}

TEST(Clock, FollowsTheCounterWithFullResolution) {
    GetTime();
    PlatformTesting::FreezeClock(true);
    double before = GetTime();
    EXPECT_EQ(GetTime(), before);
    PlatformTesting::AdvanceClock(1.0);
    EXPECT_NEAR(GetTime() - before, 1.0, 1e-9);
    // A microsecond on top of a second must survive with an error below a nanosecond.
    PlatformTesting::AdvanceClock(0.000001);
    EXPECT_NEAR(GetTime() - before, 1.000001, 1e-9);
    PlatformTesting::FreezeClock(false);
}

TEST(Clock, NeverDecreasesAcrossThreads) {
    GetTime();
    std::atomic<bool> decreased{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&decreased] {
            double last = GetTime();
            for (int i = 0; i < 100000; ++i) {
                double now = GetTime();
                if (now < last) {
                    decreased = true;
                }
                last = now;
            }
        });
    }
    // A value read after another thread's read is never smaller than it.
    for (int i = 0; i < 20000; ++i) {
        double mine = GetTime();
        std::atomic<double> theirs{0.0};
        if (i % 1000 == 0) {
            // The join puts the three reads in a definite order: mine, theirs, then this thread's
            // again. Every 1000th of 20000 rounds does this, 20 times in all, while four threads
            // keep the clock busy.
            std::thread([&theirs] { theirs = GetTime(); }).join();
            EXPECT_GE(theirs.load(), mine);
            EXPECT_GE(GetTime(), theirs.load());
        }
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(decreased);
}
