/*
 * Runs the Win32-style calls of Platform.h on a POSIX system and checks the results a Windows
 * caller relies on: mutex ownership, bounded waits, thread ids, clocks, message boxes, debugger
 * detection and debug output. Mutexes are probed from a second thread, because the owner itself
 * would get in again. The PlatformTesting switches act on the whole process, so a test that
 * changes an answer, the clock or the hook sets it back before it ends, and counters are compared
 * with their value at the start.
 */
#include <gtest/gtest.h>

#include <sys/ptrace.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "Platform.h"
#include "TestSupport.h"

namespace {

// Tries the mutex from another thread, waiting at most `milliseconds`.
DWORD WaitFromOtherThread(HANDLE mutex, DWORD milliseconds) {
    DWORD result = WAIT_FAILED;
    // The lambda writes to the local result by reference; join returns before that local is read
    // or goes out of scope.
    std::thread([&] {
        result = WaitForSingleObject(mutex, milliseconds);
        // Either result makes the helper thread the owner. It must release before it ends, or the
        // mutex would be abandoned and the next wait would report that instead of a plain success.
        if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) {
            ReleaseMutex(mutex);
        }
    }).join();
    return result;
}

// Ends while holding the mutex with a lock count of two, which leaves it abandoned.
DWORD WINAPI LockAndEnd(LPVOID mutex) {
    WaitForSingleObject(mutex, INFINITE);
    WaitForSingleObject(mutex, INFINITE);
    return 0;
}

std::atomic<DWORD> g_idSeenByThread{0};

// The parameter is a number of milliseconds carried in the pointer itself, not an address. The id
// is stored before the sleep, so it is there once the thread has been waited for.
DWORD WINAPI SleepAndReportId(LPVOID milliseconds) {
    g_idSeenByThread = GetCurrentThreadId();
    Sleep(static_cast<DWORD>(reinterpret_cast<uintptr_t>(milliseconds)));
    return 7;
}

// Sets a variable for one scope, or removes it when the value is null. The destructor removes it
// whatever it held before. Only the pointer to the name is kept, so the name must outlive the
// object, as a literal does.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value) : m_name(name) {
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnvironment() { unsetenv(m_name); }

private:
    const char* m_name;
};

}  // namespace

TEST(PlatformMutex, IsRecursiveForItsOwner) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    // The two waits above made the lock count 2. One release leaves 1, so the other thread still
    // times out; only the second release brings it to 0.
    EXPECT_EQ(WaitFromOtherThread(mutex, 20), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(WaitFromOtherThread(mutex, 20), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(WaitFromOtherThread(mutex, 1000), WAIT_OBJECT_0);
#if !defined(__SANITIZE_THREAD__)  // a release by a wrong thread is reported there
    // Only the owner releases it.
    EXPECT_FALSE(ReleaseMutex(mutex));
#endif
    EXPECT_TRUE(CloseHandle(mutex));
}

TEST(PlatformMutex, InitialOwnerHoldsIt) {
    HANDLE mutex = CreateMutexA(nullptr, TRUE, nullptr);
    EXPECT_EQ(WaitFromOtherThread(mutex, 20), WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(WaitFromOtherThread(mutex, 1000), WAIT_OBJECT_0);
    CloseHandle(mutex);
}

TEST(PlatformMutex, AbandonedMutexIsTakenOver) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, LockAndEnd, mutex, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // Waiting for the thread first makes sure that it has ended, and so abandoned the mutex,
    // before the mutex is tried.
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    CloseHandle(thread);
    // The thread held it twice when it ended; the new owner holds it once, like a free one.
    EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_ABANDONED);
    // This second wait makes the count 2, matched by the two releases below. Had the ended
    // thread's two locks been kept, the count would be 4 and the other thread would still be shut
    // out.
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(WaitFromOtherThread(mutex, 1000), WAIT_OBJECT_0);
    // Taken over once, it is an ordinary mutex again.
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);
}

TEST(PlatformThread, WaitIsBoundedAndTheIdIsTheThreads) {
    DWORD id = 0;
    HANDLE thread =
        CreateThread(nullptr, 0, SleepAndReportId, reinterpret_cast<LPVOID>(300), 0, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, GetCurrentThreadId());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(thread, 50), WAIT_TIMEOUT);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(45));
    // The thread sleeps 300 ms, so returning before 290 ms shows that the 50 ms limit ended the
    // wait and not the end of the thread.
    EXPECT_LT(waited, std::chrono::milliseconds(290));
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(g_idSeenByThread.load(), id);
    // An ended thread is waited for at once, as often as asked.
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(thread));
}

TEST(PlatformThread, ClosingTheHandleOfARunningThreadLetsItEnd) {
    HANDLE thread =
        CreateThread(nullptr, 0, SleepAndReportId, reinterpret_cast<LPVOID>(50), 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(CloseHandle(thread));
    // Leaves the thread, which sleeps 50 ms, time to finish after its handle is gone.
    Sleep(150);
    EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
}

TEST(PlatformClock, CounterAndTickCountFollowTheTestClock) {
    LARGE_INTEGER frequency;
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
    EXPECT_GT(frequency.QuadPart, 0);

    PlatformTesting::FreezeClock(true);
    LARGE_INTEGER before;
    LARGE_INTEGER after;
    QueryPerformanceCounter(&before);
    DWORD ticksBefore = GetTickCount();
    Sleep(20);
    QueryPerformanceCounter(&after);
    EXPECT_EQ(after.QuadPart, before.QuadPart);
    EXPECT_EQ(GetTickCount(), ticksBefore);

    PlatformTesting::AdvanceClock(2.5);
    QueryPerformanceCounter(&after);
    // 2.5 s written as 5 / 2 keeps the comparison in whole counter units, without rounding through
    // a double.
    EXPECT_EQ(after.QuadPart - before.QuadPart, frequency.QuadPart * 5 / 2);
    // The unsigned difference stays right even if the tick count wraps between the two readings.
    EXPECT_EQ(GetTickCount() - ticksBefore, 2500u);

    // Running again, it goes on from the frozen value: no jump for the time spent frozen.
    PlatformTesting::FreezeClock(false);
    LARGE_INTEGER running;
    QueryPerformanceCounter(&running);
    EXPECT_GE(running.QuadPart, after.QuadPart);
    // The limit is 10 ms, less than the 20 ms slept while frozen, so counting that sleep
    // afterwards would fail here.
    EXPECT_LT(running.QuadPart - after.QuadPart, frequency.QuadPart / 100);
}

TEST(PlatformClock, RealCounterAdvancesWithTime) {
    LARGE_INTEGER frequency;
    LARGE_INTEGER before;
    LARGE_INTEGER after;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&before);
    DWORD ticksBefore = GetTickCount();
    Sleep(30);
    QueryPerformanceCounter(&after);
    double seconds = double(after.QuadPart - before.QuadPart) / double(frequency.QuadPart);
    EXPECT_GE(seconds, 0.029);
    EXPECT_GE(GetTickCount() - ticksBefore, 29u);
}

TEST(PlatformMessageBox, AnswersAsTheSetterOrTheEnvironmentSays) {
    int shown = PlatformTesting::MessageBoxCount();
    PlatformTesting::SetMessageBoxAnswer(IDRETRY);
    EXPECT_EQ(MessageBoxA(nullptr, "text", "caption", MB_ABORTRETRYIGNORE), IDRETRY);
    EXPECT_EQ(PlatformTesting::MessageBoxCount(), shown + 1);
    EXPECT_STREQ(PlatformTesting::LastMessageBoxCaption(), "caption");
    EXPECT_STREQ(PlatformTesting::LastMessageBoxText(), "text");

    // -1 takes the setter's answer away, so the environment decides. The words match in either
    // case, and an unset variable or an unknown word gives 0.
    PlatformTesting::SetMessageBoxAnswer(-1);
    struct Case {
        const char* environment;
        int answer;
    } cases[] = {
        {nullptr, 0}, {"ok", IDOK}, {"abort", IDABORT}, {"Retry", IDRETRY}, {"IGNORE", IDIGNORE},
        {"maybe", 0}, {"", 0},
    };
    for (const Case& c : cases) {
        ScopedEnvironment answer("HALVARON_MESSAGEBOX_ANSWER", c.environment);
        EXPECT_EQ(MessageBoxA(GetForegroundWindow(), "t", "c", MB_OK), c.answer)
            << (c.environment ? c.environment : "(unset)");
    }
    // The setter wins over the environment.
    ScopedEnvironment answer("HALVARON_MESSAGEBOX_ANSWER", "ok");
    // 0 is a real answer here, unlike -1, so it beats the "ok" in the environment.
    PlatformTesting::SetMessageBoxAnswer(0);
    EXPECT_EQ(MessageBoxA(nullptr, "t", "c", MB_OK), 0);
    PlatformTesting::SetMessageBoxAnswer(-1);
}

TEST(PlatformDebugger, PresentOnlyWhenTraced) {
    PlatformTesting::SetDebuggerPresent(-1);
    std::string status = testsupport::ReadFile("/proc/self/status");
    if (status.find("TracerPid:\t0\n") == std::string::npos) {
        GTEST_SKIP() << "the tests run under a debugger";
    }
    EXPECT_FALSE(IsDebuggerPresent());

    // A child traced by this process sees its tracer.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it neither goes on with the remaining tests nor flushes
    // output buffered by the parent. Its exit code is the result: 2 tracing refused, 1 tracer
    // seen, 0 not seen.
    if (child == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
            _exit(2);
        }
        _exit(IsDebuggerPresent() ? 1 : 0);
    }
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFEXITED(wstatus));
    if (WEXITSTATUS(wstatus) == 2) {
        GTEST_SKIP() << "tracing is not permitted here";
    }
    EXPECT_EQ(WEXITSTATUS(wstatus), 1);

    PlatformTesting::SetDebuggerPresent(1);
    EXPECT_TRUE(IsDebuggerPresent());
    PlatformTesting::SetDebuggerPresent(-1);
}

TEST(PlatformDebugger, OutputReachesTheHook) {
    // The hook is a lambda without captures, so the text it collects must be static; it is cleared
    // in case the test runs more than once.
    static std::string received;
    received.clear();
    PlatformTesting::SetDebugOutputHook([](const char* text) { received += text; });
    OutputDebugStringA("one ");
    OutputDebugStringA(nullptr);
    OutputDebugStringA("two");
    PlatformTesting::SetDebugOutputHook(nullptr);
    OutputDebugStringA("three");
    EXPECT_EQ(received, "one two");
}

TEST(PlatformRuntime, ChdirChangesTheWorkingDirectory) {
    testsupport::ScopedWorkingDirectory directory;
    ASSERT_EQ(mkdir("sub", 0700), 0);
    EXPECT_EQ(_chdir("sub"), 0);
    char current[4096];
    ASSERT_NE(getcwd(current, sizeof(current)), nullptr);
    EXPECT_EQ(std::string(current), directory.Path() + "/sub");
    EXPECT_NE(_chdir("does-not-exist"), 0);
    EXPECT_NE(_chdir(nullptr), 0);
}
