/*
 * Checks a recursive mutex and a thread base class by watching real threads against the clock.
 * Small subclasses of CThread count their runs, turns and destructions in atomics, which the tests
 * poll with Eventually or read after a fixed sleep. Results that must outlast a thread object sit
 * in statics or globals, so a test can read them after the object is gone. Lifetime tests bound
 * how long stopping or destroying may take, and check which thread does the deleting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <thread>

#include "Thread.h"

namespace {

using Clock = std::chrono::steady_clock;

long MillisecondsSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Waits up to five seconds for `condition`.
template <typename Condition>
bool Eventually(Condition condition) {
    // 500 sleeps of 10 ms make the five seconds. A condition that holds at the start costs no
    // sleep.
    for (int i = 0; i < 500 && !condition(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Evaluated once more after the loop, so a condition must be repeatable and stay true once it
    // has become true.
    return condition();
}

// A body that runs turns until it is told to stop.
class CLoopThread : public CThread {
public:
    explicit CLoopThread(bool start) : CThread(start) {}
    // Stops here, not only in the base destructor, because Run uses this class's counters, which
    // are gone once this destructor has finished. The thread id is stored before the count goes
    // up: a test that sees the new count also sees the matching id.
    ~CLoopThread() override {
        Stop();
        destroyedOn = std::this_thread::get_id();
        ++destroyed;
    }

    std::atomic<int> runs{0};
    std::atomic<int> turns{0};
    // Static, so that it can be read after the object is deleted. It runs on across tests, which
    // therefore compare against a value taken at their start.
    static std::atomic<int> destroyed;
    static std::atomic<std::thread::id> destroyedOn;

protected:
    DWORD Run() override {
        ++runs;
        while (IsRunning()) {
            ++turns;
            Sleep(5);
        }
        return 0;
    }
};
std::atomic<int> CLoopThread::destroyed{0};
std::atomic<std::thread::id> CLoopThread::destroyedOn;

// A body that returns after one turn.
class COnceThread : public CThread {
public:
    COnceThread() : CThread(true) {}
    std::atomic<int> runs{0};

protected:
    DWORD Run() override {
        ++runs;
        return 0;
    }
};

}  // namespace

TEST(Mutex, OwnerLocksAgainAndHoldsUntilTheOutermostLockEnds) {
    CMutex mutex;
    std::atomic<bool> otherGot{false};
    std::thread other;
    {
        CMutexLock outer(&mutex);
        {
            CMutexLock inner(&mutex);  // does not block
            // Started under both locks but joined only after the outer scope: joining inside it
            // would deadlock, as this thread waits for the mutex held here.
            other = std::thread([&] {
                CMutexLock lock(&mutex);
                otherGot = true;
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(otherGot) << "released after the inner lock";
    }
    other.join();
    EXPECT_TRUE(otherGot);
}

TEST(Mutex, ThreadEndingWhileHoldingItLeavesItToTheNextOwner) {
    CMutex mutex;
    // The join makes sure the owner has ended, without unlocking, before the next lock is tried.
    std::thread([&] { mutex.Lock(); }).join();
    std::atomic<bool> otherGot{false};
    std::thread other;
    {
        CMutexLock lock(&mutex);  // taken over, then held like any other
        CMutexLock again(&mutex);
        other = std::thread([&] {
            CMutexLock lock(&mutex);
            otherGot = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_FALSE(otherGot);
    }
    other.join();
    EXPECT_TRUE(otherGot);
}

TEST(Thread, RunsTheBodyAndIsNoLongerRunningAfterIt) {
    COnceThread thread;
    EXPECT_TRUE(thread.IsRunning()) << "running from construction on";
    thread.Launch();
    ASSERT_TRUE(Eventually([&] { return !thread.IsRunning(); }));
    EXPECT_EQ(thread.runs, 1);
    // Setting it again does not restart an ended body.
    thread.SetRunning(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(thread.runs, 1);
}

TEST(Thread, SetRunningFalseEndsTheLoop) {
    CLoopThread thread(true);
    thread.Launch();
    ASSERT_TRUE(Eventually([&] { return thread.turns > 2; }));
    thread.SetRunning(false);
    // Lets a turn already under way, with its 5 ms sleep, finish before the count is sampled.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int turns = thread.turns;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(thread.turns, turns);
    EXPECT_EQ(thread.runs, 1);
}

TEST(Thread, NeverLeavesItsStartWaitUntilDestroyed) {
    auto* thread = new CLoopThread(false);
    thread->Launch();
    // Long enough for about three polls of the start wait, so a body that started wrongly would
    // show in runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(thread->runs, 0);
    EXPECT_TRUE(thread->IsRunning());
    Clock::time_point start = Clock::now();
    delete thread;
    EXPECT_LT(MillisecondsSince(start), 500) << "the start wait polls every 100 ms";
}

TEST(Thread, ClearedInItsStartWaitItEndsWithoutRunning) {
    CLoopThread thread(false);
    thread.Launch();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    thread.SetRunning(false);
    // Longer than one 100 ms poll, so the thread has noticed the cleared flag and ended before
    // Stop is timed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(thread.runs, 0);
    // The thread has ended: stopping it has nothing to wait for.
    Clock::time_point start = Clock::now();
    thread.Stop();
    EXPECT_LT(MillisecondsSince(start), 50);
}

TEST(Thread, DestroyingEndedOrNeverLaunchedThreadsReturnsAtOnce) {
    int before = CLoopThread::destroyed;
    { CLoopThread neverLaunched(true); }
    auto* ended = new CLoopThread(true);
    ended->Launch();
    ASSERT_TRUE(Eventually([&] { return ended->runs == 1; }));
    ended->SetRunning(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Clock::time_point start = Clock::now();
    delete ended;
    EXPECT_LT(MillisecondsSince(start), 50);
    // Two destructions: the never launched object and the ended one.
    EXPECT_EQ(CLoopThread::destroyed, before + 2);
}

TEST(Thread, AutoDeleteDeletesOnItsOwnThread) {
    int before = CLoopThread::destroyed;
    auto* thread = new CLoopThread(true);
    thread->SetAutoDelete(true);
    thread->Launch();
    ASSERT_TRUE(Eventually([&] { return thread->turns > 0; }));
    // From here on the thread may delete its object at any moment, so the pointer is not used
    // again; the checks below read statics only.
    thread->SetRunning(false);
    ASSERT_TRUE(Eventually([&] { return CLoopThread::destroyed == before + 1; }));
    EXPECT_NE(CLoopThread::destroyedOn, std::this_thread::get_id());
}

TEST(Thread, AutoDeleteLeavesAnObjectBeingDestroyedToItsDestroyer) {
    int before = CLoopThread::destroyed;
    auto* thread = new CLoopThread(true);
    thread->SetAutoDelete(true);
    thread->Launch();
    ASSERT_TRUE(Eventually([&] { return thread->turns > 0; }));
    delete thread;
    // Time for a second deletion by the thread itself, which would raise the count to before + 2.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(CLoopThread::destroyed, before + 1);
    EXPECT_EQ(CLoopThread::destroyedOn, std::this_thread::get_id());
}

TEST(Thread, AutoDeleteOfABodyThatReturnsAtOnce) {
    int before = CLoopThread::destroyed;
    for (int i = 0; i < 20; ++i) {
        auto* thread = new CLoopThread(true);
        thread->SetAutoDelete(true);
        // Both settings come before Launch, since the object may already be gone when Launch
        // returns.
        thread->SetRunning(false);  // the body will not run: the thread deletes it at once
        thread->Launch();
    }
    EXPECT_TRUE(Eventually([&] { return CLoopThread::destroyed == before + 20; }));
}

namespace {

// Globals, because the loop in Run still reads them after the object's destructor has given up
// waiting.
std::atomic<bool> g_releaseStubborn{false};
std::atomic<bool> g_stubbornDone{false};

// A body that ignores IsRunning until the test releases it.
class CStubbornThread : public CThread {
public:
    CStubbornThread() : CThread(true) {}
    std::atomic<bool> started{false};

protected:
    DWORD Run() override {
        started = true;
        while (!g_releaseStubborn) {
            Sleep(10);
        }
        g_stubbornDone = true;
        return 0;
    }
};

}  // namespace

TEST(Thread, StopWaitsAtMostOneSecond) {
    // The object lives in static storage: its thread outlives its destruction.
    alignas(CStubbornThread) static unsigned char storage[sizeof(CStubbornThread)];
    auto* thread = new (storage) CStubbornThread();
    thread->Launch();
    ASSERT_TRUE(Eventually([&] { return thread->started.load(); }));
    Clock::time_point start = Clock::now();
    // Destroyed by an explicit call, since static storage must not be passed to delete. The memory
    // stays valid for the thread still running.
    thread->~CStubbornThread();
    long waited = MillisecondsSince(start);
    EXPECT_GE(waited, 950);
    EXPECT_LT(waited, 2000);
    g_releaseStubborn = true;
    EXPECT_TRUE(Eventually([] { return g_stubbornDone.load(); }));
    // Gives the thread time to get from the end of Run to its own end before the next test.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

namespace {

// A derived class that stops its thread in its own destructor, as the managers do.
class CStoppingStubbornThread : public CStubbornThread {
public:
    ~CStoppingStubbornThread() override { Stop(); }
};

}  // namespace

// The derived destructor's Stop and the base destructor's share one wait of 1000 ms.
TEST(Thread, StopsOfOneThreadWaitAtMostOneSecondInAll) {
    // The previous test left both flags true; with them the body would return at once and leave
    // nothing to wait for.
    g_releaseStubborn = false;
    g_stubbornDone = false;
    alignas(CStoppingStubbornThread) static unsigned char storage[sizeof(CStoppingStubbornThread)];
    auto* thread = new (storage) CStoppingStubbornThread();
    thread->Launch();
    ASSERT_TRUE(Eventually([&] { return thread->started.load(); }));
    Clock::time_point start = Clock::now();
    thread->~CStoppingStubbornThread();
    long waited = MillisecondsSince(start);
    EXPECT_GE(waited, 950);
    // Two separate waits would take about 2000 ms and fail here; one shared wait takes about 1000.
    EXPECT_LT(waited, 1500);
    g_releaseStubborn = true;
    EXPECT_TRUE(Eventually([] { return g_stubbornDone.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}
