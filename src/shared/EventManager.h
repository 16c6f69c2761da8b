// The event manager: a process-wide queue of events, highest priority first and in posting
// order within a priority, delivered on the game's thread to the registered listeners.
#pragma once

#include <vector>

#include "Event.h"
#include "Singleton.h"
#include "Thread.h"

class IEventListener {
public:
    virtual void StartListening() { m_bListening = true; }
    virtual void StopListening() { m_bListening = false; }
    virtual bool IsListening() { return m_bListening; }
    // Called on the dispatching thread with the manager's mutex held. The event is valid only
    // during the call; the result is not used.
    virtual bool OnEvent(IEvent* event) = 0;

protected:
    bool m_bListening = false;
};

class IEventManager : public CSingleton<IEventManager> {
public:
    virtual bool Init() = 0;
    virtual void Shutdown() = 0;
    virtual bool AddListener(IEventListener* listener) = 0;
    virtual void RemoveListener(IEventListener* listener) = 0;
    virtual int GetNumEvents() = 0;
    virtual bool DispatchEvents() = 0;
    // Takes ownership of the event (null is ignored) and queues it with the priority.
    virtual void PostEvent(IEvent* event, int priority) = 0;
    // As PostEvent, but an event equal to one still queued (name, priority, parameters) is
    // deleted instead: for events whose repetition tells a listener nothing new.
    virtual void PostEventOnce(IEvent* event, int priority) { PostEvent(event, priority); }
};

class CEventManager : public IEventManager {
public:
    CEventManager();
    // Deletes the events still queued.
    virtual ~CEventManager();

    bool Init() override;
    // Deletes the queued events and forgets the listeners.
    void Shutdown() override;
    bool AddListener(IEventListener* listener) override;
    void RemoveListener(IEventListener* listener) override;
    int GetNumEvents() override;
    // Delivers every queued event to every listening listener, then deletes the events.
    bool DispatchEvents() override;
    void PostEvent(IEvent* event, int priority) override;
    void PostEventOnce(IEvent* event, int priority) override;

private:
    CMutex m_mutex;
    std::vector<IEvent*> m_events;
    std::vector<IEventListener*> m_listeners;
    // Set while DispatchEvents runs; used under m_mutex only. While it is set, the mutex is held
    // by the dispatching thread, so a call that finds it set comes from one of the listeners,
    // which must not change the lists the dispatch walks: such calls are refused.
    bool m_bDispatching = false;
};
