#include "Thread.h"

#include "Diagnostics.h"
#include "MemoryTracker.h"

CMutex::CMutex() : m_hMutex(CreateMutexA(nullptr, FALSE, nullptr)) {
    // Without its mutex the owner's data would go unguarded.
    ASSERT(m_hMutex != nullptr);
}

CMutex::~CMutex() {
    if (m_hMutex) {
        CloseHandle(m_hMutex);
    }
}

void CMutex::Lock() {
    // An abandoned mutex is taken over like a free one.
    WaitForSingleObject(m_hMutex, INFINITE);
}

bool CMutex::LockWithin(DWORD milliseconds) {
    // An abandoned mutex is taken over like a free one.
    const DWORD result = WaitForSingleObject(m_hMutex, milliseconds);
    return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
}

void CMutex::Unlock() {
    ReleaseMutex(m_hMutex);
}

CMutexLock::CMutexLock(CMutex* pMutex) : m_pMutex(pMutex) {
    m_pMutex->Lock();
}

CMutexLock::CMutexLock(CMutex* pMutex, DWORD milliseconds)
    : m_pMutex(pMutex->LockWithin(milliseconds) ? pMutex : nullptr) {}

CMutexLock::~CMutexLock() {
    if (m_pMutex) {
        m_pMutex->Unlock();
    }
}

CThread::CThread(bool start)
    : m_hThread(nullptr),
      m_nThreadId(0),
      m_bRunning(true),
      m_bStart(start),
      m_bAutoDelete(false),
      m_bDestroying(false),
      m_bStopWaitTimedOut(false) {}

CThread::~CThread() {
    Stop();
    if (HANDLE thread = m_hThread.exchange(nullptr)) {
        CloseHandle(thread);
    }
}

void CThread::Launch() {
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, StartThread, this, 0, &id);
    if (!thread) {
        // No body will ever run.
        m_bRunning = false;
        Warning("Unable to create a thread !");
        return;
    }
    m_nThreadId = id;
    m_hThread = thread;
}

DWORD WINAPI CThread::StartThread(LPVOID pParam) {
    CThread* pThread = static_cast<CThread*>(pParam);
    if (!pThread) {
        return 0;
    }
    // Launch stores the handle and id right after the thread exists; a body that returns at once
    // must not delete the object before that.
    while (!pThread->m_hThread.load()) {
        Sleep(0);
    }
    if (pThread->m_bRunning) {
        while (!pThread->m_bStart && pThread->m_bRunning) {
            Sleep(100);
        }
        if (pThread->m_bRunning) {
            pThread->Run();
        }
    }
    bool autoDelete = pThread->m_bAutoDelete;
    pThread->m_bRunning = false;
    if (autoDelete && !pThread->m_bDestroying) {
        SET_ALLOCATION_OWNER();
        delete pThread;
    }
    return 0;
}

bool CThread::WaitForEnd(DWORD milliseconds) {
    HANDLE thread = m_hThread;
    if (!thread) {
        return true;
    }
    if (GetCurrentThreadId() == m_nThreadId) {
        return false;
    }
    return WaitForSingleObject(thread, milliseconds) != WAIT_TIMEOUT;
}

void CThread::Stop() {
    m_bDestroying = true;
    if (m_bRunning) {
        m_bStart = true;
        m_bRunning = false;
    }
    HANDLE thread = m_hThread;
    if (thread && GetCurrentThreadId() != m_nThreadId && !m_bStopWaitTimedOut) {
        if (WaitForSingleObject(thread, 1000) == WAIT_TIMEOUT) {
            m_bStopWaitTimedOut = true;
        }
    }
}
