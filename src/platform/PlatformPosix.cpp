// POSIX implementation of the Win32 calls declared in Platform.h.
#include "Platform.h"

#if !defined(_WIN32)

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

namespace {

// Handles are allocated with malloc, like the system's own objects: they are not the library's
// allocations and never reach its memory tracker.
template <typename T>
T* NewHandle() {
    // Placement new runs T's member initialisers, which malloc alone would skip. Without memory
    // the caller gets nullptr.
    void* memory = std::malloc(sizeof(T));
    return memory ? new (memory) T() : nullptr;
}

template <typename T>
void DeleteHandle(T* handle) {
    handle->~T();
    std::free(handle);
}

enum HandleKind { kThreadHandle = 1, kMutexHandle = 2 };

// Must stay the first member of both handle structs: a HANDLE is read as a HandleHeader first and
// cast to the full struct once the kind is known.
struct HandleHeader {
    HandleKind kind;
};

// Shared by the creator and the running thread, so it lives until both have dropped their
// reference. The lock guards finished, and ended announces its change.
struct ThreadHandle {
    HandleHeader header{kThreadHandle};
    pthread_t thread{};
    LPTHREAD_START_ROUTINE start = nullptr;
    LPVOID param = nullptr;
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t ended = PTHREAD_COND_INITIALIZER;
    bool finished = false;
    // Zero until the thread has reported its id; atomic because CreateThread polls it without the
    // lock.
    std::atomic<DWORD> id{0};
    std::atomic<int> references{2};  // the handle and the running thread
};

struct MutexHandle {
    HandleHeader header{kMutexHandle};
    pthread_mutex_t mutex;
};

// fetch_sub returns the count before the subtraction, so whoever sees 1 held the last reference
// and destroys the object. Callers must not touch the handle afterwards.
void ReleaseThreadReference(ThreadHandle* handle) {
    if (handle->references.fetch_sub(1) == 1) {
        pthread_mutex_destroy(&handle->lock);
        pthread_cond_destroy(&handle->ended);
        DeleteHandle(handle);
    }
}

// Runs on the new thread. The id is published before the start routine because CreateThread spins
// on it; finished is set after the routine returns, so a successful wait means its work is done.
// The routine's result is dropped.
void* ThreadTrampoline(void* argument) {
    ThreadHandle* handle = static_cast<ThreadHandle*>(argument);
    handle->id = GetCurrentThreadId();
    handle->start(handle->param);
    pthread_mutex_lock(&handle->lock);
    handle->finished = true;
    pthread_cond_broadcast(&handle->ended);
    pthread_mutex_unlock(&handle->lock);
    ReleaseThreadReference(handle);
    return nullptr;
}

// Turns a relative wait into the absolute time the pthread calls expect. The carry keeps tv_nsec
// below one second, as they require: 1500 ms added to a tv_nsec of 700000000 gives 1200000000,
// which becomes one more second and 200000000.
timespec DeadlineAfter(DWORD milliseconds, clockid_t clock) {
    timespec deadline;
    clock_gettime(clock, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

// Bounded waits run on the monotonic clock: a change of the wall clock neither shortens nor
// lengthens them.
DWORD WaitForThread(ThreadHandle* handle, DWORD milliseconds) {
    timespec deadline = DeadlineAfter(milliseconds, CLOCK_MONOTONIC);
    DWORD result = WAIT_OBJECT_0;
    pthread_mutex_lock(&handle->lock);
    // Looped because a condition wait can wake without cause, and tested before the first wait
    // because a thread that has already ended will not broadcast again.
    while (!handle->finished) {
        if (milliseconds == INFINITE) {
            pthread_cond_wait(&handle->ended, &handle->lock);
        } else if (pthread_cond_clockwait(&handle->ended, &handle->lock, CLOCK_MONOTONIC,
                                          &deadline) == ETIMEDOUT) {
            // The thread may finish just as the time runs out, so the flag decides, not the
            // timeout.
            result = handle->finished ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
            break;
        }
    }
    pthread_mutex_unlock(&handle->lock);
    return result;
}

// The mutex is recursive: its owner can take it again at once, but owes one ReleaseMutex per
// successful wait. With 0 milliseconds a free mutex is still taken, since the deadline matters
// only when the lock would block.
DWORD WaitForMutex(MutexHandle* handle, DWORD milliseconds) {
    int rc;
    if (milliseconds == INFINITE) {
        rc = pthread_mutex_lock(&handle->mutex);
    } else {
        // The wall clock here: ThreadSanitizer does not know pthread_mutex_clocklock. The library
        // itself waits for mutexes without a bound.
        timespec deadline = DeadlineAfter(milliseconds, CLOCK_REALTIME);
        rc = pthread_mutex_timedlock(&handle->mutex, &deadline);
    }
    if (rc == 0) {
        return WAIT_OBJECT_0;
    }
    if (rc == EOWNERDEAD) {
        // The owner ended while holding it: take it over.
        pthread_mutex_consistent(&handle->mutex);
        // The caller owns the mutex now and has to release it. Unlocking it without marking it
        // consistent would leave it permanently unusable.
        return WAIT_ABANDONED;
    }
    return rc == ETIMEDOUT ? WAIT_TIMEOUT : WAIT_FAILED;
}

int64_t MonotonicNanoseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

#if defined(HALVARON_PLATFORM_TESTING)
// The test clock's offset and frozen point change together under this lock, so that no reader
// sees one without the other (the clock would jump back).
pthread_mutex_t g_clockLock = PTHREAD_MUTEX_INITIALIZER;
int64_t g_clockOffset = 0;
// Negative while the clock runs; otherwise the monotonic time at which it was frozen.
int64_t g_frozenAt = -1;
std::atomic<int> g_messageBoxAnswer{-1};
std::atomic<int> g_messageBoxCount{0};
// Negative means the real check is made; zero or more is returned as the answer.
std::atomic<int> g_debuggerPresent{-1};
std::atomic<PlatformTesting::DebugOutputHook> g_debugOutputHook{nullptr};
char g_lastCaption[256];
char g_lastText[4096];
pthread_mutex_t g_lastBoxLock = PTHREAD_MUTEX_INITIALIZER;
#endif

int64_t ClockNanoseconds() {
#if defined(HALVARON_PLATFORM_TESTING)
    pthread_mutex_lock(&g_clockLock);
    int64_t now = (g_frozenAt >= 0 ? g_frozenAt : MonotonicNanoseconds()) + g_clockOffset;
    pthread_mutex_unlock(&g_clockLock);
    return now;
#else
    return MonotonicNanoseconds();
#endif
}

// Unset, empty and exactly "0" mean off; any other text, even "false", means on.
bool EnvironmentFlag(const char* name) {
    const char* value = std::getenv(name);
    return value && *value && std::strcmp(value, "0") != 0;
}

// Case does not matter, so "Retry" gives IDRETRY. An unset variable or an unknown word gives 0,
// which Win32's MessageBox returns when no box could be shown.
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
        if (strcasecmp(answer, entry.name) == 0) {
            return entry.id;
        }
    }
    return 0;
}

}  // namespace

// Security attributes, stack size and creation flags are ignored, so the thread starts at once
// with the default stack. On success the caller holds one reference and gives it up through
// CloseHandle.
HANDLE CreateThread(void*, size_t, LPTHREAD_START_ROUTINE start, LPVOID param, DWORD,
                    DWORD* threadId) {
    ThreadHandle* handle = NewHandle<ThreadHandle>();
    if (!handle) {
        return nullptr;
    }
    handle->start = start;
    handle->param = param;
    if (pthread_create(&handle->thread, nullptr, ThreadTrampoline, handle) != 0) {
        // No thread exists to drop the second reference, so the handle is deleted directly.
        DeleteHandle(handle);
        return nullptr;
    }
    // The id is the kernel's; wait briefly until the new thread has reported it.
    while (handle->id.load() == 0) {
        pthread_mutex_lock(&handle->lock);
        bool finished = handle->finished;
        pthread_mutex_unlock(&handle->lock);
        if (finished) {
            break;
        }
        sched_yield();
    }
    if (threadId) {
        *threadId = handle->id.load();
    }
    return handle;
}

HANDLE CreateMutexA(void*, BOOL initialOwner, LPCSTR) {
    MutexHandle* handle = NewHandle<MutexHandle>();
    if (!handle) {
        return nullptr;
    }
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    // Robust, so that a waiter gets EOWNERDEAD when the owner ends while holding the mutex,
    // instead of blocking forever.
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    int rc = pthread_mutex_init(&handle->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    if (rc != 0) {
        DeleteHandle(handle);
        return nullptr;
    }
    if (initialOwner) {
        WaitForMutex(handle, INFINITE);
    }
    return handle;
}

BOOL ReleaseMutex(HANDLE mutex) {
    HandleHeader* header = static_cast<HandleHeader*>(mutex);
    if (!header || header->kind != kMutexHandle) {
        return FALSE;
    }
    // Undoes one successful wait. The unlock fails when the calling thread is not the owner, which
    // gives FALSE.
    return pthread_mutex_unlock(&reinterpret_cast<MutexHandle*>(header)->mutex) == 0;
}

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) {
    HandleHeader* header = static_cast<HandleHeader*>(object);
    if (!header) {
        return WAIT_FAILED;
    }
    switch (header->kind) {
        case kThreadHandle:
            return WaitForThread(reinterpret_cast<ThreadHandle*>(header), milliseconds);
        case kMutexHandle:
            return WaitForMutex(reinterpret_cast<MutexHandle*>(header), milliseconds);
    }
    return WAIT_FAILED;
}

// A mutex is destroyed at once, so nobody may still hold it or wait for it. A thread is not
// stopped: if it is still running, it frees the object itself when it ends.
BOOL CloseHandle(HANDLE object) {
    HandleHeader* header = static_cast<HandleHeader*>(object);
    if (!header) {
        return FALSE;
    }
    if (header->kind == kMutexHandle) {
        MutexHandle* handle = reinterpret_cast<MutexHandle*>(header);
        pthread_mutex_destroy(&handle->mutex);
        DeleteHandle(handle);
        return TRUE;
    }
    ThreadHandle* handle = reinterpret_cast<ThreadHandle*>(header);
    pthread_mutex_lock(&handle->lock);
    bool finished = handle->finished;
    pthread_mutex_unlock(&handle->lock);
    // A finished thread is joined, so that none of its code still runs once the handle is
    // closed (the library may be unloaded right after); a running one is left to end alone.
    if (finished && !pthread_equal(handle->thread, pthread_self())) {
        pthread_join(handle->thread, nullptr);
    } else {
        // Also taken when a thread closes its own handle, since it cannot join itself.
        pthread_detach(handle->thread);
    }
    ReleaseThreadReference(handle);
    return TRUE;
}

DWORD GetCurrentThreadId() {
    return static_cast<DWORD>(syscall(SYS_gettid));
}

void Sleep(DWORD milliseconds) {
    if (milliseconds == 0) {
        // As on Windows: give up the rest of the time slice.
        sched_yield();
        return;
    }
    timespec duration;
    duration.tv_sec = milliseconds / 1000;
    duration.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    // nanosleep writes the unslept rest back into duration, so after a signal the sleep continues
    // with what remains.
    while (nanosleep(&duration, &duration) == -1 && errno == EINTR) {
    }
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
    if (!count) {
        return FALSE;
    }
    count->QuadPart = ClockNanoseconds();
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    if (!frequency) {
        return FALSE;
    }
    frequency->QuadPart = 1000000000LL;
    return TRUE;
}

// The cast keeps the low bits, so a 32-bit count wraps after about 49.7 days; measure intervals by
// unsigned subtraction.
DWORD GetTickCount() {
    return static_cast<DWORD>(ClockNanoseconds() / 1000000LL);
}

void OutputDebugStringA(LPCSTR text) {
    if (!text) {
        return;
    }
#if defined(HALVARON_PLATFORM_TESTING)
    if (PlatformTesting::DebugOutputHook hook = g_debugOutputHook.load()) {
        hook(text);
    }
#endif
    if (EnvironmentFlag("HALVARON_DEBUG_OUTPUT") || IsDebuggerPresent()) {
        std::fputs(text, stderr);
        std::fflush(stderr);
    }
}

// Does not wait for a user. A test's answer comes first, then the environment's, then 0, which
// AssertFailed treats like Abort.
int MessageBoxA(HWND, LPCSTR text, LPCSTR caption, UINT) {
    std::fprintf(stderr, "[%s] %s\n", caption ? caption : "", text ? text : "");
    std::fflush(stderr);
#if defined(HALVARON_PLATFORM_TESTING)
    pthread_mutex_lock(&g_lastBoxLock);
    std::snprintf(g_lastCaption, sizeof(g_lastCaption), "%s", caption ? caption : "");
    std::snprintf(g_lastText, sizeof(g_lastText), "%s", text ? text : "");
    ++g_messageBoxCount;
    pthread_mutex_unlock(&g_lastBoxLock);
    int answer = g_messageBoxAnswer.load();
    if (answer >= 0) {
        return answer;
    }
#endif
    return MessageBoxAnswerFromEnvironment();
}

HWND GetForegroundWindow() {
    return nullptr;
}

BOOL IsDebuggerPresent() {
#if defined(HALVARON_PLATFORM_TESTING)
    int forced = g_debuggerPresent.load();
    if (forced >= 0) {
        return forced;
    }
#endif
    FILE* status = std::fopen("/proc/self/status", "r");
    if (!status) {
        return FALSE;
    }
    char line[256];
    long tracer = 0;
    while (std::fgets(line, sizeof(line), status)) {
        // The prefix is 10 characters long, and strtol skips the blank space before the number.
        // The kernel reports 0 when no process is tracing this one.
        if (std::strncmp(line, "TracerPid:", 10) == 0) {
            tracer = std::strtol(line + 10, nullptr, 10);
            break;
        }
    }
    std::fclose(status);
    return tracer != 0;
}

void DebugBreak() {
    raise(SIGTRAP);
}

int _chdir(const char* directory) {
    return directory ? chdir(directory) : -1;
}

_locale_t _create_locale(int category, const char* name) {
    return newlocale(category == LC_NUMERIC ? LC_NUMERIC_MASK : LC_ALL_MASK, name, nullptr);
}

double _strtod_l(const char* text, char** end, _locale_t locale) {
    return strtod_l(text, end, locale);
}

int WSAStartup(WORD versionRequested, LPWSADATA data) {
    if (!data) {
        return EINVAL;
    }
    std::memset(data, 0, sizeof(*data));
    data->wVersion = versionRequested;
    data->wHighVersion = MAKEWORD(2, 2);
    std::snprintf(data->szDescription, sizeof(data->szDescription), "POSIX sockets");
    std::snprintf(data->szSystemStatus, sizeof(data->szSystemStatus), "Running");
    return 0;
}

int WSACleanup() {
    return 0;
}

int WSAGetLastError() {
    // Read it right after the failed call, before another one changes errno.
    return errno;
}

int closesocket(SOCKET socket) {
    return close(socket);
}

int ioctlsocket(SOCKET socket, long command, u_long* argument) {
    // Only FIONBIO is supported; anything else fails with EINVAL, which WSAGetLastError then
    // returns. A nonzero argument turns blocking off.
    if (command != static_cast<long>(FIONBIO) || !argument) {
        errno = EINVAL;
        return SOCKET_ERROR;
    }
    // Read first, because F_SETFL replaces the status flags and would otherwise clear the others.
    int flags = fcntl(socket, F_GETFL, 0);
    if (flags < 0) {
        return SOCKET_ERROR;
    }
    flags = *argument ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(socket, F_SETFL, flags) < 0 ? SOCKET_ERROR : 0;
}

#if defined(HALVARON_PLATFORM_TESTING)
namespace PlatformTesting {

// Works on a frozen clock too, because the offset is added to the frozen point: 1.5 adds
// 1500000000.
void AdvanceClock(double seconds) {
    pthread_mutex_lock(&g_clockLock);
    g_clockOffset += static_cast<int64_t>(seconds * 1e9);
    pthread_mutex_unlock(&g_clockLock);
}

// Freezing a frozen clock or releasing a running one changes nothing. Frozen at 100 s and released
// at 130 s, the offset drops by 30 s and the clock goes on from 100 s.
void FreezeClock(bool frozen) {
    pthread_mutex_lock(&g_clockLock);
    if (frozen && g_frozenAt < 0) {
        g_frozenAt = MonotonicNanoseconds();
    } else if (!frozen && g_frozenAt >= 0) {
        // Keep the clock continuous: real time that passed while frozen does not count.
        g_clockOffset -= MonotonicNanoseconds() - g_frozenAt;
        g_frozenAt = -1;
    }
    pthread_mutex_unlock(&g_clockLock);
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

#endif  // !_WIN32
