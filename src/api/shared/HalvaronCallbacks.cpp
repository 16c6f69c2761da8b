#include "HalvaronCallbacks.h"

#include <atomic>
#include <cstdio>
#include <new>

#include "Diagnostics.h"
#include "EventManager.h"
#include "MemoryTracker.h"
#include "halvaronrequestmanager.h"

namespace {

// Most results that wait for the game: far more than the game's requests can answer between two
// deliveries, and a few tens of megabytes at most, whatever a server sends meanwhile.
const size_t kMaxWaitingResults = 65536;

}  // namespace

CHalvaronCallbackManager::CHalvaronCallbackManager(DeliveryStart_t onDeliveryStart)
    : m_onDeliveryStart(onDeliveryStart) {}

CHalvaronCallbackManager::~CHalvaronCallbackManager() {
    CMutexLock lock(&m_mutex);
    for (const WaitingCallBack_t& waiting : m_waiting) {
        SET_ALLOCATION_OWNER();
        ::operator delete(waiting.m_pData);
    }
    m_waiting.clear();
    m_callbacks.clear();
}

void CHalvaronCallbackManager::Post(int nCallbackId, void* pData) {
    CMutexLock lock(&m_mutex);
    if (m_waiting.size() >= kMaxWaitingResults) {
        if (m_nDropped++ == 0) {
            std::printf("Dropping results: %u wait for the game\n",
                        static_cast<unsigned>(m_waiting.size()));
        }
        SET_ALLOCATION_OWNER();
        ::operator delete(pData);
        return;
    }
    try {
        m_waiting.push_back(WaitingCallBack_t{pData, nCallbackId});
    } catch (const std::bad_alloc&) {
        // The block is the manager's from this call on: it goes with the failure.
        SET_ALLOCATION_OWNER();
        ::operator delete(pData);
        throw;
    }
}

void CHalvaronCallbackManager::RegisterCallback(CHalvaronCallbackBase* pCallback, int nCallbackId) {
    if (!pCallback) {
        return;
    }
    CMutexLock lock(&m_mutex);
    m_callbacks[nCallbackId].push_back(pCallback);
}

void CHalvaronCallbackManager::UnregisterCallback(CHalvaronCallbackBase* pCallback,
                                                  int nCallbackId) {
    CMutexLock lock(&m_mutex);
    auto entry = m_callbacks.find(nCallbackId);
    if (entry == m_callbacks.end()) {
        return;
    }
    std::vector<CHalvaronCallbackBase*>& list = entry->second;
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i] == pCallback) {
            list.erase(list.begin() + i);
            // The objects after it move forward: an object already called, the one being called
            // included, moves the next position back with them.
            if (m_bDelivering && m_pDeliveryList == &list && i < m_nDeliveryNext) {
                --m_nDeliveryNext;
            }
            return;
        }
    }
}

void CHalvaronCallbackManager::RunCallbacks() {
    CMutexLock lock(&m_mutex);
    // A nested call from inside OnCallback would release the blocks of the running turn.
    if (m_bDelivering) {
        return;
    }
    m_bDelivering = true;
    size_t released = 0;
    bool handing = false;  // the result at `released` is being handed out
    try {
        if (m_onDeliveryStart) {
            m_onDeliveryStart();
        }
        for (; released < m_waiting.size(); ++released) {
            const WaitingCallBack_t waiting = m_waiting[released];
            auto entry = m_callbacks.find(waiting.m_nCallbackId);
            if (entry != m_callbacks.end()) {
                const std::vector<CHalvaronCallbackBase*>& list = entry->second;
                m_pDeliveryList = &list;
                m_nDeliveryNext = 0;
                handing = true;
                while (m_nDeliveryNext < list.size()) {
                    list[m_nDeliveryNext++]->OnCallback(waiting.m_pData);
                }
                handing = false;
                m_pDeliveryList = nullptr;
            }
            SET_ALLOCATION_OWNER();
            ::operator delete(waiting.m_pData);
        }
    } catch (...) {
        // A callback's exception ends the turn: the result it was given goes with it, the
        // later ones wait for the next turn.
        m_pDeliveryList = nullptr;
        if (handing) {
            SET_ALLOCATION_OWNER();
            ::operator delete(m_waiting[released].m_pData);
            ++released;
        }
        m_waiting.erase(m_waiting.begin(), m_waiting.begin() + released);
        m_bDelivering = false;
        throw;
    }
    m_waiting.clear();
    m_nDropped = 0;
    m_bDelivering = false;
}

HALVARON_API void HalvaronAPI_RegisterCallback(CHalvaronCallbackBase* callback, int callbackId) {
    g_CallbackManager.RegisterCallback(callback, callbackId);
}

HALVARON_API void HalvaronAPI_UnregisterCallback(CHalvaronCallbackBase* callback, int callbackId) {
    g_CallbackManager.UnregisterCallback(callback, callbackId);
}

namespace {

// A call of HalvaronAPI_RunCallbacks is running.
std::atomic<bool> g_bRunningCallbacks(false);
// Refused calls reported so far; the warning log stays bounded for a game that keeps doing it.
std::atomic<int> g_nRefusedReports(0);
const int kMaxRefusedReports = 16;

// Clears the running flag however the call ends, a callback's exception included.
class CRunningCallbacks {
public:
    ~CRunningCallbacks() { g_bRunningCallbacks = false; }
};

}  // namespace

HALVARON_API bool HalvaronAPI_RunCallbacks() {
    // A second thread, or a callback, entering while a call runs would send one batch twice.
    if (g_bRunningCallbacks.exchange(true)) {
        int reported = g_nRefusedReports++;
        if (reported < kMaxRefusedReports) {
            Warning("HalvaronAPI_RunCallbacks entered while another call runs: ignored%s",
                    reported + 1 == kMaxRefusedReports ? " (further ones are not reported)" : "");
        }
        return false;
    }
    CRunningCallbacks running;
    g_CallbackManager.RunCallbacks();
    if (CHalvaronRequestManager* requests = CHalvaronRequestManager::ms_pInstance) {
        requests->ManageRequests(false);
    }
    IEventManager* events = IEventManager::ms_pInstance;
    return events ? events->DispatchEvents() : true;
}
