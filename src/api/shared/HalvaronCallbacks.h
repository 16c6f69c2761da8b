// The callback manager: results posted on the connection thread wait here until the game's
// thread collects them with HalvaronAPI_RunCallbacks.
#pragma once

#include <map>
#include <vector>

#include "Thread.h"
#include "halvaron/HalvaronAPI.h"

class CHalvaronCallbackManager {
public:
    // Runs at the start of every delivery turn, under the manager's mutex: in the library, the
    // statistics object takes in a newly received list there, before any result of it.
    typedef void (*DeliveryStart_t)();

    explicit CHalvaronCallbackManager(DeliveryStart_t onDeliveryStart = nullptr);
    ~CHalvaronCallbackManager();
    CHalvaronCallbackManager(const CHalvaronCallbackManager&) = delete;
    CHalvaronCallbackManager& operator=(const CHalvaronCallbackManager&) = delete;

    // Queues a result. `pData` is plain data made with scalar `new` (SET_ALLOCATION_OWNER
    // first); from this call on it belongs to the manager. Past the bound of waiting results
    // the result is dropped (one progress line until the next delivery).
    void Post(int nCallbackId, void* pData);
    // Appends `pCallback` to the id's list; null is ignored, duplicates are kept.
    void RegisterCallback(CHalvaronCallbackBase* pCallback, int nCallbackId);
    // Removes the first registration of `pCallback` for the id, if any.
    void UnregisterCallback(CHalvaronCallbackBase* pCallback, int nCallbackId);
    // Hands every waiting result, in posting order, to the objects registered for its id, in
    // registration order, then releases its block. Runs on the game's thread.
    void RunCallbacks();

private:
    struct WaitingCallBack_t {
        void* m_pData;
        int m_nCallbackId;
    };

    DeliveryStart_t m_onDeliveryStart;
    CMutex m_mutex;
    std::map<int, std::vector<CHalvaronCallbackBase*>> m_callbacks;
    std::vector<WaitingCallBack_t> m_waiting;
    // Results dropped at the bound since the last delivery.
    size_t m_nDropped = 0;

    // The delivery turn in progress: the list being visited and the position of the next object
    // to call, so that removals during the turn make no later object miss the result.
    bool m_bDelivering = false;
    const std::vector<CHalvaronCallbackBase*>* m_pDeliveryList = nullptr;
    size_t m_nDeliveryNext = 0;
};

extern CHalvaronCallbackManager g_CallbackManager;
