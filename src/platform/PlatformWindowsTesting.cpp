// The Windows platform layer's test build: the real calls, with the clock, the message boxes,
// the debugger check and the debugger output under the control of the tests (see Platform.h).
#include "Platform.h"

#if defined(_WIN32) && defined(HALVARON_PLATFORM_TESTING)

#undef QueryPerformanceCounter
#undef GetTickCount
#undef OutputDebugStringA
#undef MessageBoxA
#undef IsDebuggerPresent

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// The offset and the frozen point change together under this lock, so that no reader sees one
// without the other (the clock would jump back). In performance-counter units.
std::mutex g_clockLock;
int64_t g_clockOffset = 0;
int64_t g_frozenAt = -1;
std::atomic<int> g_messageBoxAnswer{-1};
std::atomic<int> g_messageBoxCount{0};
std::atomic<int> g_debuggerPresent{-1};
std::atomic<PlatformTesting::DebugOutputHook> g_debugOutputHook{nullptr};
std::mutex g_lastBoxLock;
char g_lastCaption[256];
char g_lastText[4096];

int64_t RealCounter() {
    LARGE_INTEGER count;
    QueryPerformanceCounter(&count);
    return count.QuadPart;
}

int64_t Frequency() {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart;
}

int64_t TestCounter() {
    std::lock_guard<std::mutex> lock(g_clockLock);
    return (g_frozenAt >= 0 ? g_frozenAt : RealCounter()) + g_clockOffset;
}

bool EnvironmentFlag(const char* name) {
    const char* value = std::getenv(name);
    return value && *value && std::strcmp(value, "0") != 0;
}

// As on POSIX: a test never waits for a real dialog; without an answer the box cannot be shown.
int MessageBoxAnswerFromEnvironment() {
    const char* answer = std::getenv("HALVARON_MESSAGEBOX_ANSWER");
    if (!answer) {
        return 0;
    }
    static const struct {
        const char* name;
        int id;
    } kAnswers[] = {{"ok", IDOK}, {"abort", IDABORT}, {"retry", IDRETRY}, {"ignore", IDIGNORE}};
    for (const auto& entry : kAnswers) {
        if (_stricmp(answer, entry.name) == 0) {
            return entry.id;
        }
    }
    return 0;
}

}  // namespace

BOOL TestingQueryPerformanceCounter(LARGE_INTEGER* count) {
    if (!count) {
        return FALSE;
    }
    count->QuadPart = TestCounter();
    return TRUE;
}

DWORD TestingGetTickCount() {
    return static_cast<DWORD>(TestCounter() * 1000 / Frequency());
}

void TestingOutputDebugStringA(LPCSTR text) {
    if (!text) {
        return;
    }
    if (PlatformTesting::DebugOutputHook hook = g_debugOutputHook.load()) {
        hook(text);
    }
    if (EnvironmentFlag("HALVARON_DEBUG_OUTPUT")) {
        std::fputs(text, stderr);
        std::fflush(stderr);
    }
    OutputDebugStringA(text);
}

int TestingMessageBoxA(HWND, LPCSTR text, LPCSTR caption, UINT) {
    std::fprintf(stderr, "[%s] %s\n", caption ? caption : "", text ? text : "");
    std::fflush(stderr);
    {
        std::lock_guard<std::mutex> lock(g_lastBoxLock);
        std::snprintf(g_lastCaption, sizeof(g_lastCaption), "%s", caption ? caption : "");
        std::snprintf(g_lastText, sizeof(g_lastText), "%s", text ? text : "");
        ++g_messageBoxCount;
    }
    int answer = g_messageBoxAnswer.load();
    return answer >= 0 ? answer : MessageBoxAnswerFromEnvironment();
}

BOOL TestingIsDebuggerPresent() {
    int forced = g_debuggerPresent.load();
    return forced >= 0 ? forced : IsDebuggerPresent();
}

namespace PlatformTesting {

void AdvanceClock(double seconds) {
    std::lock_guard<std::mutex> lock(g_clockLock);
    g_clockOffset += static_cast<int64_t>(seconds * static_cast<double>(Frequency()));
}

void FreezeClock(bool frozen) {
    std::lock_guard<std::mutex> lock(g_clockLock);
    if (frozen && g_frozenAt < 0) {
        g_frozenAt = RealCounter();
    } else if (!frozen && g_frozenAt >= 0) {
        // Keep the clock continuous: real time that passed while frozen does not count.
        g_clockOffset -= RealCounter() - g_frozenAt;
        g_frozenAt = -1;
    }
}

void SetMessageBoxAnswer(int answer) {
    g_messageBoxAnswer = answer;
}

int MessageBoxCount() {
    return g_messageBoxCount.load();
}

const char* LastMessageBoxCaption() {
    return g_lastCaption;
}

const char* LastMessageBoxText() {
    return g_lastText;
}

void SetDebuggerPresent(int present) {
    g_debuggerPresent = present;
}

void SetDebugOutputHook(DebugOutputHook hook) {
    g_debugOutputHook = hook;
}

}  // namespace PlatformTesting

#endif
