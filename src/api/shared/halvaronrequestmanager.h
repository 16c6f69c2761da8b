// The request manager: queues the requests, sends them to the service in batches, matches the
// answers with the requests that await them and keeps the connection only while answers are
// awaited.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Singleton.h"
#include "Thread.h"

class CPacket;
class IHalvaronRequest;

class CHalvaronRequestManager : public CSingleton<CHalvaronRequestManager> {
public:
    // Receives every answer line, once and in order, on the connection thread: in the library,
    // the user object's OnPacket. `answered`: the line answers a request sent by this manager
    // that had no answer yet. Its result is not used.
    typedef bool (*PacketHandler_t)(const std::string& line, bool answered);

    explicit CHalvaronRequestManager(PacketHandler_t packetHandler = nullptr);
    ~CHalvaronRequestManager();

    CHalvaronRequestManager(const CHalvaronRequestManager&) = delete;
    CHalvaronRequestManager& operator=(const CHalvaronRequestManager&) = delete;

    // Takes ownership of a new request and queues it, merged with a queued one it replaces.
    // Once closed, destroys it instead. Game thread.
    void PushRequest(IHalvaronRequest* pRequest);
    // The periodic processing: keep-alive, connection, batch, answer time-outs, idle
    // disconnect. `quit` ignores the gate and waits up to 2 s for a connection, and stops the
    // reading of answer lines until the next call without it. Game thread.
    void ManageRequests(bool quit);
    // Reads the answer lines of one received message. Connection thread.
    void ReceivePacket(CPacket* packet);
    // Opens the gate: the next ManageRequests processes at once. Connection thread.
    void ProcessNow();

    void SetPacketHandler(PacketHandler_t packetHandler);

    // After the library's shutdown: nothing is queued or processed any more.
    void Close();
    bool IsClosed() const;

    // What the lists and times hold now.
    size_t GetNumDeferred() const;
    size_t GetNumPending() const;
    size_t GetNumAwaiting() const;
    double GetNextProcessTime() const;
    double GetNextKeepAliveTime() const;

private:
    enum EBatchResult { kBatchSent, kBatchNotSent, kBatchWaits };

    // Connects or sends m_pending as one batch; kBatchWaits: nothing more this call.
    EBatchResult SendBatch(bool quit);
    // Queues again the awaited requests whose answer is late.
    void ExpireAnswers();
    // One disconnect line, then the connection ends; the keep-alive time moves 10 s ahead.
    void SendDisconnect();
    // Takes the request that a received id answers out of its list: an awaited one, or one
    // that the time-out pass queued again. Null when none has that id.
    IHalvaronRequest* TakeAnswered(uint32_t id);
    // Another urgent request than `pRequest` waits in m_pending.
    bool UrgentWaiting(const IHalvaronRequest* pRequest) const;

    mutable CMutex m_mutex;
    double m_dNextProcessTime;
    double m_dNextKeepAliveTime;
    // When the first urgent request still waiting for its batch was pushed; never due when none
    // waits.
    double m_dUrgentSince;
    std::vector<IHalvaronRequest*> m_deferred;
    std::vector<IHalvaronRequest*> m_pending;
    std::vector<IHalvaronRequest*> m_awaiting;
    std::atomic<PacketHandler_t> m_packetHandler;
    std::atomic<bool> m_bClosed;
    // Set by the quit mode of ManageRequests, cleared by its next normal call: the answer
    // lines of a message still being read are left.
    std::atomic<bool> m_bQuitting;
};
