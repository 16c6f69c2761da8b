// The operating-system calls the library uses, under their Win32, Windows Sockets and C-runtime
// names. On Windows the real API stands here; elsewhere PlatformPosix.cpp provides them on POSIX.
#pragma once

#include <cstdint>

#if defined(_WIN32)

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <direct.h>
#include <locale.h>
#include <stdlib.h>

// send() never raises a signal on Windows.
#define HALVARON_SEND_FLAGS 0
#define HALVARON_DEBUG_BREAK() __debugbreak()

#else  // POSIX

#include <arpa/inet.h>
#include <errno.h>
#include <locale.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

// ---- basic Win32 types -------------------------------------------------------------------------
typedef int BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef unsigned int UINT;
typedef void* LPVOID;
typedef const char* LPCSTR;
typedef void* HANDLE;
typedef void* HWND;
typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID);

union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        int32_t HighPart;
    } u;
    int64_t QuadPart;
};

#ifndef WINAPI
#define WINAPI
#endif
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu

// ---- message boxes -----------------------------------------------------------------------------
#define MB_OK 0x00000000u
#define MB_ABORTRETRYIGNORE 0x00000002u
#define MB_ICONHAND 0x00000010u
#define MB_SYSTEMMODAL 0x00001000u
#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5

// ---- threads, mutexes, time --------------------------------------------------------------------
// Threads: the handle can be waited for with a bound; the thread id is the kernel's thread id.
HANDLE CreateThread(void* security, size_t stackSize, LPTHREAD_START_ROUTINE start, LPVOID param,
                    DWORD flags, DWORD* threadId);
// Mutexes are recursive for the owning thread; a mutex whose owner thread ended while holding
// it is taken over by the next waiter (WAIT_ABANDONED).
HANDLE CreateMutexA(void* security, BOOL initialOwner, LPCSTR name);
BOOL ReleaseMutex(HANDLE mutex);
// Waits for a thread's end or a mutex's ownership, at most `milliseconds` (INFINITE: no bound).
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
BOOL CloseHandle(HANDLE handle);
DWORD GetCurrentThreadId();
void Sleep(DWORD milliseconds);
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);
DWORD GetTickCount();

// ---- debugging and user interface --------------------------------------------------------------
// Debugger output goes to standard error when a debugger is attached, or when the environment
// variable HALVARON_DEBUG_OUTPUT is set and not "0"; otherwise nowhere.
void OutputDebugStringA(LPCSTR text);
// There is no desktop: the caption and text go to standard error, and the answer is taken from
// the environment variable HALVARON_MESSAGEBOX_ANSWER ("ok", "abort", "retry", "ignore").
// Without it the box cannot be shown and the result is 0.
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);
HWND GetForegroundWindow();
// True when a tracer is attached to the process (TracerPid in /proc/self/status).
BOOL IsDebuggerPresent();
void DebugBreak();
#define HALVARON_DEBUG_BREAK() raise(SIGTRAP)

// ---- C runtime ---------------------------------------------------------------------------------
int _chdir(const char* directory);
// A locale object of its own, and strtod in it whatever locale the process has set.
typedef locale_t _locale_t;
_locale_t _create_locale(int category, const char* name);
double _strtod_l(const char* text, char** end, _locale_t locale);

// ---- Windows Sockets ---------------------------------------------------------------------------
typedef int SOCKET;
#define INVALID_SOCKET (-1)
#define SOCKET_ERROR (-1)
#define MAKEWORD(low, high) ((WORD)(((BYTE)(low)) | ((WORD)((BYTE)(high))) << 8))

struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[257];
    char szSystemStatus[129];
};
typedef WSADATA* LPWSADATA;

int WSAStartup(WORD versionRequested, LPWSADATA data);
int WSACleanup();
int WSAGetLastError();
int closesocket(SOCKET socket);
// FIONBIO with a non-zero value makes the socket non-blocking, with zero blocking again.
typedef unsigned long u_long;
int ioctlsocket(SOCKET socket, long command, u_long* argument);
// A non-blocking connect that has not finished yet.
#define WSAEWOULDBLOCK EWOULDBLOCK
#define WSAEINPROGRESS EINPROGRESS
#define WSAEALREADY EALREADY
// A wait cut short by a signal.
#define WSAEINTR EINTR

// POSIX send() raises SIGPIPE on a closed connection; the library passes these flags instead.
#define HALVARON_SEND_FLAGS MSG_NOSIGNAL

#endif  // _WIN32

#if defined(_WIN32) && defined(HALVARON_PLATFORM_TESTING)
// The test build routes the calls the test hooks change through PlatformWindowsTesting.cpp.
BOOL TestingQueryPerformanceCounter(LARGE_INTEGER* count);
DWORD TestingGetTickCount();
void TestingOutputDebugStringA(LPCSTR text);
int TestingMessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type);
BOOL TestingIsDebuggerPresent();
#define QueryPerformanceCounter TestingQueryPerformanceCounter
#define GetTickCount TestingGetTickCount
#define OutputDebugStringA TestingOutputDebugStringA
#define MessageBoxA TestingMessageBoxA
#define IsDebuggerPresent TestingIsDebuggerPresent
#endif

#if defined(HALVARON_PLATFORM_TESTING)
// Test hooks, present only in the test build of the platform layer.
namespace PlatformTesting {
// Moves the performance counter (and the tick count) forward by `seconds`.
void AdvanceClock(double seconds);
// Stops the counter where it is (true) or lets it run with real time again (false).
void FreezeClock(bool frozen);
// Answer of every following MessageBoxA (IDOK, IDABORT, IDRETRY, IDIGNORE; 0: cannot be shown),
// or -1 to go back to the environment variable.
void SetMessageBoxAnswer(int answer);
// Counts the message boxes shown so far; keeps the last caption and text.
int MessageBoxCount();
const char* LastMessageBoxCaption();
const char* LastMessageBoxText();
// Makes IsDebuggerPresent answer `present` (1 or 0), or -1 to ask the system again.
void SetDebuggerPresent(int present);
// Receives every debugger output text when set (nullptr: none).
typedef void (*DebugOutputHook)(const char* text);
void SetDebugOutputHook(DebugOutputHook hook);
}  // namespace PlatformTesting
#endif
