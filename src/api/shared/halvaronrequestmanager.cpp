#include "halvaronrequestmanager.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <climits>

#include "Diagnostics.h"
#include "HalvaronBaseRequest.h"
#include "HalvaronConnectionManager.h"
#include "MemoryTracker.h"
#include "Packet.h"

namespace {

// Never due: the largest finite float.
const double kNeverDue = 3.4028234663852886e+38;

// Seconds on GetTime's clock. The first four set how far m_dNextProcessTime moves ahead, the fifth
// spaces the keep-alives, and the last is compared with a request's age since transmission.
const double kUrgentDelay = 1.0;
const double kConnectRetryDelay = 0.3;
const double kFailedSendDelay = 3.0;
const double kSentBatchDelay = 60.0;
const double kKeepAliveInterval = 10.0;
const double kAnswerTimeout = 25.0;

// Null while no connection manager exists, so callers test the result before using it.
IHalvaronConnectionManager* Connection() {
    return IHalvaronConnectionManager::ms_pInstance;
}

bool IsConnected() {
    IHalvaronConnectionManager* connection = Connection();
    return connection && connection->IsConnected();
}

// The id as atol reads it where long has 32 bits.
uint32_t ReadId(const std::string& token) {
    // Clamping gives the same id on platforms with a 64-bit long: "4000000000" becomes 2147483647,
    // "-1" becomes 0xFFFFFFFF, and text without a leading number becomes 0.
    long long value = std::strtoll(token.c_str(), nullptr, 10);
    value = std::max<long long>(INT32_MIN, std::min<long long>(INT32_MAX, value));
    return static_cast<uint32_t>(static_cast<int32_t>(value));
}

// Log-on and account-link requests carry the player's credentials.
bool CarriesCredentials(IHalvaronRequest* request) {
    if (CHalvaronDaemonRequest* daemon = dynamic_cast<CHalvaronDaemonRequest*>(request)) {
        return daemon->m_nSubtype == DAEMON_REQUEST_AUTHENTICATE;
    }
    if (CHalvaronUserRequest* user = dynamic_cast<CHalvaronUserRequest*>(request)) {
        return user->m_nSubtype == USER_REQUEST_LINK_ACCOUNT;
    }
    return false;
}

// The request's line for the progress output, credentials hidden.
std::string ShownText(IHalvaronRequest* request) {
    if (!CarriesCredentials(request)) {
        return request->GetText();
    }
    // Both kinds have subtype 0.
    std::string shown = request->IHalvaronRequest::GetText() + " 0";
    // The cast relies on CarriesCredentials having accepted only daemon and user requests. Each
    // argument is masked, not just the secret one, so two arguments show as 0 "***" "***".
    int count = static_cast<IHalvaronRequestArguments*>(request)->Argc();
    for (int i = 0; i < count; ++i) {
        shown += " \"***\"";
    }
    return shown;
}

}  // namespace

CHalvaronRequestManager::CHalvaronRequestManager(PacketHandler_t packetHandler)
    : m_dNextProcessTime(0.0),
      m_dNextKeepAliveTime(kNeverDue),
      m_dUrgentSince(kNeverDue),
      m_packetHandler(packetHandler),
      m_bClosed(false),
      m_bQuitting(false) {
    // The gate starts at the current time, so the first batch need not wait. Keep-alives stay
    // never due until the first SendDisconnect sets their time.
    m_dNextProcessTime = GetTime();
}

// The lists own their requests, and a request sits in one list at a time, so each is deleted once.
CHalvaronRequestManager::~CHalvaronRequestManager() {
    CMutexLock lock(&m_mutex);
    for (std::vector<IHalvaronRequest*>* list : {&m_deferred, &m_pending, &m_awaiting}) {
        for (IHalvaronRequest* request : *list) {
            SET_ALLOCATION_OWNER();
            delete request;
        }
        list->clear();
    }
}

void CHalvaronRequestManager::SetPacketHandler(PacketHandler_t packetHandler) {
    m_packetHandler = packetHandler;
}

// Only raises the flag: requests already queued stay in their lists until the destructor deletes
// them.
void CHalvaronRequestManager::Close() {
    m_bClosed = true;
}

bool CHalvaronRequestManager::IsClosed() const {
    return m_bClosed;
}

void CHalvaronRequestManager::PushRequest(IHalvaronRequest* pRequest) {
    ASSERT(pRequest);
    if (!pRequest) {
        return;
    }
    if (m_bClosed) {
        SET_ALLOCATION_OWNER();
        delete pRequest;
        return;
    }
    CMutexLock lock(&m_mutex);
    int priority = pRequest->GetPriority();
    std::vector<IHalvaronRequest*>& list =
        priority == REQUEST_PRIORITY_DEFERRED ? m_deferred : m_pending;

    IHalvaronRequest* replaced = nullptr;
    for (IHalvaronRequest*& queued : list) {
        if (queued->Merge(pRequest) == pRequest) {
            replaced = queued;
            queued = pRequest;
            break;
        }
    }
    if (replaced) {
        SET_ALLOCATION_OWNER();
        delete replaced;
    } else {
        list.push_back(pRequest);
    }

    if (priority == REQUEST_PRIORITY_URGENT) {
        // Urgent requests gather for 1 s from the first one still waiting, so that a game that
        // asks more often than once a second still has its batch go out.
        double now = GetTime();
        if (m_dUrgentSince == kNeverDue || !(replaced || UrgentWaiting(pRequest))) {
            m_dUrgentSince = now;
        }
        const double urgentGate = m_dUrgentSince + kUrgentDelay;
        // During another request's round trip the gate only comes nearer: the idle disconnect
        // after its answer must not leave this one for the keep-alive.
        if (urgentGate > now && (!IsConnected() || urgentGate < m_dNextProcessTime)) {
            m_dNextProcessTime = urgentGate;
        }
    }
    std::printf("Adding request. Pending list size : %u\n", static_cast<unsigned>(list.size()));
}

// The caller holds m_mutex and has already put pRequest into the list, hence its exclusion from
// the search.
bool CHalvaronRequestManager::UrgentWaiting(const IHalvaronRequest* pRequest) const {
    for (IHalvaronRequest* queued : m_pending) {
        if (queued != pRequest && queued->GetPriority() == REQUEST_PRIORITY_URGENT) {
            return true;
        }
    }
    return false;
}

void CHalvaronRequestManager::ManageRequests(bool quit) {
    if (m_bClosed) {
        return;
    }
    m_bQuitting = quit;
    {
        CMutexLock lock(&m_mutex);
        if (!quit) {
            double now = GetTime();
            if (now > m_dNextKeepAliveTime) {
                SET_ALLOCATION_OWNER();
                CHalvaronDaemonRequest* keepAlive =
                    new CHalvaronDaemonRequest(DAEMON_REQUEST_KEEPALIVE);
                PushRequest(keepAlive);
                m_dNextKeepAliveTime = now + kKeepAliveInterval;
            }
            // The comparison is strict: at exactly the gate time the call still returns.
            if (!(GetTime() > m_dNextProcessTime)) {
                return;
            }
        }
    }
    if (quit) {
        Warning("Entering in quit mode !");
    }

    bool hasPending;
    {
        CMutexLock lock(&m_mutex);
        // Only m_pending starts a batch. Deferred requests alone open no connection; they travel
        // with the next pending one.
        hasPending = !m_pending.empty();
    }
    if (hasPending && SendBatch(quit) == kBatchWaits) {
        return;
    }
    ExpireAnswers();
}

CHalvaronRequestManager::EBatchResult CHalvaronRequestManager::SendBatch(bool quit) {
    IHalvaronConnectionManager* connection = Connection();
    if (!IsConnected()) {
        if (connection) {
            connection->RequestConnection();
        }
        // A normal call must not block the game thread, so it asks for the connection and looks
        // again 0.3 s later.
        if (!quit) {
            CMutexLock lock(&m_mutex);
            m_dNextProcessTime = GetTime() + kConnectRetryDelay;
            return kBatchWaits;
        }
        float waited = 0.0f;
        // At most eight sleeps of 0.25 s, without m_mutex, so the connection thread can keep
        // working.
        while (!IsConnected() && waited < 2.0f) {
            Sleep(250);
            waited += 0.25f;
        }
        if (!IsConnected()) {
            return kBatchNotSent;
        }
    }

    // An answer can be read on the connection thread as soon as the batch is out, so the
    // requests that expect one are awaited before it is sent. The batch leaves m_pending at
    // once: an answer may delete an awaited request while the packet is on its way.
    CPacket packet(false);
    // Once the lock below is released, an answer may delete any request in expecting. From then on
    // those pointers may be compared but not dereferenced.
    std::vector<IHalvaronRequest*> batch;
    std::vector<IHalvaronRequest*> expecting;
    {
        CMutexLock lock(&m_mutex);
        // A late answer may have taken the last request queued again meanwhile.
        if (m_pending.empty()) {
            return kBatchNotSent;
        }
        batch.swap(m_pending);
        batch.insert(batch.end(), m_deferred.begin(), m_deferred.end());
        m_deferred.clear();

        std::printf("Parsing %u requests\n", static_cast<unsigned>(batch.size()));
        double now = GetTime();
        for (size_t i = 0; i < batch.size(); ++i) {
            IHalvaronRequest* request = batch[i];
            std::printf("- %u : \"%s\"\n", static_cast<unsigned>(i), ShownText(request).c_str());
            packet.WriteString(request->GetText());
            if (request->ExpectsAnswer()) {
                request->SetTransmitTime(now);
                expecting.push_back(request);
            }
        }
        packet.WriteByte(0x00);
        m_awaiting.insert(m_awaiting.end(), expecting.begin(), expecting.end());
    }

    // IsConnected is already true when the handshake has been sent, but TransmitPacket returns
    // false until the server accepts it. The failure branch below therefore also serves as the
    // wait for acceptance.
    bool sent = connection && connection->TransmitPacket(&packet);

    bool idle;
    {
        CMutexLock lock(&m_mutex);
        if (!sent) {
            // Nothing went out: the batch is queued again, in its order, ahead of what came
            // meanwhile. One whose id a stray answer matched is gone already.
            std::vector<IHalvaronRequest*> kept;
            for (IHalvaronRequest* request : batch) {
                if (std::find(expecting.begin(), expecting.end(), request) == expecting.end()) {
                    kept.push_back(request);
                    continue;
                }
                // Still being in m_awaiting proves the request alive. For a batch A, B, C where B
                // and C expect answers and C was matched meanwhile, kept becomes A, B.
                auto awaited = std::find(m_awaiting.begin(), m_awaiting.end(), request);
                if (awaited != m_awaiting.end()) {
                    m_awaiting.erase(awaited);
                    kept.push_back(request);
                }
            }
            // Deferred requests of the failed batch land in m_pending too, so from now on they can
            // start a batch themselves.
            m_pending.insert(m_pending.begin(), kept.begin(), kept.end());
            m_dNextProcessTime = GetTime() + kFailedSendDelay;
            return kBatchWaits;
        }
        // Requests without an answer are finished once sent. The others now belong to m_awaiting,
        // or were already deleted by ReceivePacket.
        for (IHalvaronRequest* request : batch) {
            if (std::find(expecting.begin(), expecting.end(), request) == expecting.end()) {
                // Labelled with the operation that sends the batch, whose part this is.
                SetAllocationOwner(__FILE__, __LINE__, "CHalvaronRequestManager::ManageRequests");
                delete request;
            }
        }
        m_dUrgentSince = kNeverDue;
        idle = m_awaiting.empty();
    }
    if (idle) {
        SendDisconnect();
    }
    {
        CMutexLock lock(&m_mutex);
        // Closes the gate for 60 s. ProcessNow, or an urgent push while disconnected, brings the
        // next batch forward.
        m_dNextProcessTime = GetTime() + kSentBatchDelay;
    }
    return kBatchSent;
}

// Runs only past the gate, so after a sent batch the 25 s limit is normally tested about 60 s
// later, unless the gate opens sooner.
void CHalvaronRequestManager::ExpireAnswers() {
    bool idle;
    {
        CMutexLock lock(&m_mutex);
        if (m_awaiting.empty()) {
            return;
        }
        // Late answers count from the last transmission: a request that waited long for a
        // connection is not sent again by the very call that sent it.
        double now = GetTime();
        std::vector<IHalvaronRequest*> awaited;
        // m_awaiting is emptied and refilled with the requests still in time. PushRequest touches
        // only the other two lists, so it cannot disturb this loop.
        awaited.swap(m_awaiting);
        for (IHalvaronRequest* request : awaited) {
            if (now - request->GetTransmitTime() > kAnswerTimeout) {
                // Set before PushRequest, which takes ownership and deletes the request if the
                // manager has been closed. The flag lets TakeAnswered accept a late answer from
                // m_pending.
                request->m_bQueuedAgain = true;
                PushRequest(request);
            } else {
                m_awaiting.push_back(request);
            }
        }
        idle = m_awaiting.empty();
    }
    if (idle) {
        SendDisconnect();
    }
}

// Call without m_mutex held, since it transmits. The request is a local object and passes through
// none of the lists.
void CHalvaronRequestManager::SendDisconnect() {
    CHalvaronDaemonRequest request(DAEMON_REQUEST_DISCONNECT);
    request.AddArgument("0");
    CPacket packet(false);
    packet.Initialize(32);
    packet.WriteString(request.GetText());

    IHalvaronConnectionManager* connection = Connection();
    bool sent = connection && connection->TransmitPacket(&packet);
    std::printf("Sending deco packet : %d\n", sent ? 1 : 0);
    if (connection) {
        // Done even if the line could not be sent. Passing false keeps the session keys, which a
        // repair handshake needs.
        connection->Disconnect(false);
    }

    CMutexLock lock(&m_mutex);
    m_dNextKeepAliveTime = GetTime() + kKeepAliveInterval;
}

void CHalvaronRequestManager::ReceivePacket(CPacket* packet) {
    if (!packet) {
        return;
    }
    packet->m_nReadPos = 0;
    if (packet->m_nCapacity < 1) {
        return;
    }
    for (std::string line = packet->ReadString(); !line.empty(); line = packet->ReadString()) {
        CTokenList tokens;
        tokens.Tokenize(line);
        // A line without both type and id ends the whole message, and the idle check after the
        // loop is skipped.
        if (tokens.m_tokens.size() < 2) {
            return;
        }
        std::string type = tokens.GetToken(0);
        std::string id = tokens.GetToken(1);
        std::printf("received packet ! TYPE : `%s` ID : `%s`\n", type.c_str(), id.c_str());

        IHalvaronRequest* answered = TakeAnswered(ReadId(id));
        // A message of millions of lines holds the connection's lock; the library's shutdown
        // still takes the answers it awaits, but not the rest.
        if (!answered && (m_bQuitting || m_bClosed)) {
            std::printf("Leaving the rest of a message: shutting down\n");
            return;
        }
        if (answered) {
            SET_ALLOCATION_OWNER();
            // Deleted before the handler runs, so the handler gets only the text. A second line
            // with the same id finds no request and is reported with answered false.
            delete answered;
        } else {
            std::printf("request not found !\n");
        }

        // Loaded once per line, so a concurrent SetPacketHandler cannot turn the pointer null
        // between test and call. No lock is held here, so the handler may call back into the
        // manager.
        if (PacketHandler_t handler = m_packetHandler.load()) {
            handler(line, answered != nullptr);
        }
    }

    bool idle;
    {
        CMutexLock lock(&m_mutex);
        idle = m_awaiting.empty();
    }
    // Checked after the last line, so the connection is not ended while answers of this message
    // are still unread.
    if (idle) {
        SendDisconnect();
    }
}

// The request leaves its list under the lock and ownership passes to the caller, so no other
// thread can find it during deletion.
IHalvaronRequest* CHalvaronRequestManager::TakeAnswered(uint32_t id) {
    CMutexLock lock(&m_mutex);
    for (auto it = m_awaiting.begin(); it != m_awaiting.end(); ++it) {
        if ((*it)->m_nId == id) {
            IHalvaronRequest* answered = *it;
            m_awaiting.erase(it);
            return answered;
        }
    }
    // A late answer to a request that waits to be sent again: it is answered now.
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
        // Without the m_bQueuedAgain test, a stray id could remove a request that has not been
        // sent yet.
        if ((*it)->m_nId == id && (*it)->m_bQueuedAgain) {
            IHalvaronRequest* answered = *it;
            m_pending.erase(it);
            return answered;
        }
    }
    return nullptr;
}

void CHalvaronRequestManager::ProcessNow() {
    CMutexLock lock(&m_mutex);
    // Replaces whatever delay was running; ManageRequests passes as soon as the clock has moved
    // beyond this value.
    m_dNextProcessTime = GetTime();
}

// The counts are snapshots. While SendBatch transmits, its requests that expect no answer are in
// none of the lists.
size_t CHalvaronRequestManager::GetNumDeferred() const {
    CMutexLock lock(&m_mutex);
    return m_deferred.size();
}

size_t CHalvaronRequestManager::GetNumPending() const {
    CMutexLock lock(&m_mutex);
    return m_pending.size();
}

size_t CHalvaronRequestManager::GetNumAwaiting() const {
    CMutexLock lock(&m_mutex);
    return m_awaiting.size();
}

// Both threads write this plain double, so even a single read takes the lock.
double CHalvaronRequestManager::GetNextProcessTime() const {
    CMutexLock lock(&m_mutex);
    return m_dNextProcessTime;
}

double CHalvaronRequestManager::GetNextKeepAliveTime() const {
    CMutexLock lock(&m_mutex);
    return m_dNextKeepAliveTime;
}
