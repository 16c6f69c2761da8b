/*
 * Keeps posted events in one vector sorted by falling priority until DispatchEvents hands them to
 * the active listeners and deletes them. PostEvent takes ownership at once, even when it refuses
 * the event, while listeners are only borrowed and must outlive their registration. One mutex
 * guards both lists, and m_bDispatching turns away a listener's attempt to post, register, remove
 * or shut down during delivery.
 */
#include "EventManager.h"

#include <algorithm>
#include <new>

#include "Diagnostics.h"
#include "MemoryTracker.h"

CEventManager::CEventManager() {}

// Events still queued (the "disconnect" of a shutdown comes after the last dispatch) belong to
// the manager and go with it.
CEventManager::~CEventManager() {
    CMutexLock lock(&m_mutex);
    for (IEvent* event : m_events) {
        SET_ALLOCATION_OWNER();
        delete event;
    }
    m_events.clear();
}

bool CEventManager::Init() {
    return true;
}

void CEventManager::Shutdown() {
    CMutexLock lock(&m_mutex);
    ASSERT(!m_bDispatching);
    // Going on would delete the event a listener is still being handed.
    if (m_bDispatching) {
        return;
    }
    for (IEvent* event : m_events) {
        SET_ALLOCATION_OWNER();
        delete event;
    }
    m_events.clear();
    m_listeners.clear();
}

bool CEventManager::AddListener(IEventListener* listener) {
    ASSERT(listener);
    if (!listener) {
        return false;
    }
    CMutexLock lock(&m_mutex);
    ASSERT(!m_bDispatching);
    if (m_bDispatching) {
        return false;
    }
    // Duplicates are not filtered: a listener added twice gets each event twice, and
    // RemoveListener takes out one entry per call.
    m_listeners.push_back(listener);
    return true;
}

void CEventManager::RemoveListener(IEventListener* listener) {
    CMutexLock lock(&m_mutex);
    ASSERT(!m_bDispatching);
    if (m_bDispatching) {
        return;
    }
    auto it = std::find(m_listeners.begin(), m_listeners.end(), listener);
    if (it != m_listeners.end()) {
        m_listeners.erase(it);
    }
}

int CEventManager::GetNumEvents() {
    CMutexLock lock(&m_mutex);
    return static_cast<int>(m_events.size());
}

bool CEventManager::DispatchEvents() {
    CMutexLock lock(&m_mutex);
    if (m_events.empty()) {
        return true;
    }
    m_bDispatching = true;
    for (IEvent* event : m_events) {
        for (IEventListener* listener : m_listeners) {
            // Asked anew for each event, so a listener that stops itself misses the rest of the
            // queue.
            if (listener->IsListening()) {
                listener->OnEvent(event);
            }
        }
    }
    m_bDispatching = false;
    for (IEvent* event : m_events) {
        SET_ALLOCATION_OWNER();
        delete event;
    }
    m_events.clear();
    return true;
}

void CEventManager::PostEvent(IEvent* event, int priority) {
    CMutexLock lock(&m_mutex);
    if (!event) {
        return;
    }
    ASSERT(!m_bDispatching);
    if (m_bDispatching) {
        // Refused: the manager owns the event from this call on.
        SET_ALLOCATION_OWNER();
        delete event;
        return;
    }
    // Later posts compare against this stored priority. With 5, 3, 3, 1 queued, a new 3 goes
    // between the second 3 and the 1.
    event->SetPriority(priority);
    // Behind every event of equal or higher priority, ahead of the first lower one.
    auto position = std::upper_bound(
        m_events.begin(), m_events.end(), priority,
        [](int newPriority, IEvent* queued) { return newPriority > queued->GetPriority(); });
    try {
        m_events.insert(position, event);
    } catch (const std::bad_alloc&) {
        // The manager owns the event from this call on: it goes with the failure.
        SET_ALLOCATION_OWNER();
        delete event;
        throw;
    }
}

void CEventManager::PostEventOnce(IEvent* event, int priority) {
    CMutexLock lock(&m_mutex);
    CEvent* posted = dynamic_cast<CEvent*>(event);
    for (IEvent* queued : m_events) {
        CEvent* same = dynamic_cast<CEvent*>(queued);
        // The new event gets its priority only in PostEvent, so the argument is compared instead.
        // An event that is not a CEvent never matches.
        if (posted && same && queued->GetPriority() == priority && same->SameContent(*posted)) {
            SET_ALLOCATION_OWNER();
            delete event;
            return;
        }
    }
    // This locks m_mutex again on the same thread, so the mutex must be recursive.
    PostEvent(event, priority);
}
