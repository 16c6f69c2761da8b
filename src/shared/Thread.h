// CMutex, the recursive lock every manager owns, its scoped holder CMutexLock, and CThread, the
// base class of an object that owns one worker thread.
#pragma once

#include <atomic>

#include "Platform.h"

class CMutex {
public:
    CMutex();
    ~CMutex();
    CMutex(const CMutex&) = delete;
    CMutex& operator=(const CMutex&) = delete;

    // Waits without a time limit until the calling thread owns the mutex; the owner may lock it
    // again. A mutex whose owner thread ended while holding it is taken over.
    void Lock();
    // As Lock, waiting at most `milliseconds`; false when the time ran out without ownership.
    bool LockWithin(DWORD milliseconds);
    // Gives up one ownership.
    void Unlock();

private:
    HANDLE m_hMutex;
};

// Holds the mutex for its whole lifetime.
class CMutexLock {
public:
    explicit CMutexLock(CMutex* pMutex);
    // Waits at most `milliseconds` for the mutex; Held() tells whether it came.
    CMutexLock(CMutex* pMutex, DWORD milliseconds);
    ~CMutexLock();
    CMutexLock(const CMutexLock&) = delete;
    CMutexLock& operator=(const CMutexLock&) = delete;

    bool Held() const { return m_pMutex != nullptr; }

private:
    CMutex* m_pMutex;  // nullptr when a timed wait ran out
};

// Owns one thread whose body is Run. The constructor creates no thread: Launch does, once the
// most-derived object is complete. A derived destructor whose Run uses its own members calls
// Stop first.
class CThread {
public:
    explicit CThread(bool start);
    virtual ~CThread();
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    // Creates the thread; called once.
    void Launch();
    // Ends the thread and waits for it, at most 1000 ms. A thread that did not end in that wait
    // is not waited for again by a later Stop (while a library unloads, Windows holds a thread
    // at its exit until the unload is over).
    void Stop();
    // Waits at most `milliseconds` for the thread's end, however it ended (at process exit
    // Windows ends it first). True when it has ended or never ran; false on the thread itself.
    bool WaitForEnd(DWORD milliseconds);
    // The caller runs on this object's thread.
    bool IsOwnThread() const { return GetCurrentThreadId() == m_nThreadId; }

    bool IsRunning() const { return m_bRunning; }
    void SetRunning(bool running) { m_bRunning = running; }
    void SetAutoDelete(bool autoDelete) { m_bAutoDelete = autoDelete; }

protected:
    // The body: tests IsRunning before its first turn and after every turn, and returns once it
    // is false. Its result is not used.
    virtual DWORD Run() = 0;

private:
    static DWORD WINAPI StartThread(LPVOID pParam);

    std::atomic<HANDLE> m_hThread;
    std::atomic<DWORD> m_nThreadId;
    std::atomic<bool> m_bRunning;
    std::atomic<bool> m_bStart;
    std::atomic<bool> m_bAutoDelete;
    std::atomic<bool> m_bDestroying;
    std::atomic<bool> m_bStopWaitTimedOut;
};
