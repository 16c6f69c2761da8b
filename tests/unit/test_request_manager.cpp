#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Diagnostics.h"
#include "EventManager.h"
#include "halvaron/HalvaronAPI.h"
#include "HalvaronCallbacks.h"
#include "HalvaronBaseRequest.h"
#include "HalvaronConnectionManager.h"
#include "MemoryTracker.h"
#include "Packet.h"
#include "Platform.h"
#include "TestSupport.h"
#include "halvaronrequestmanager.h"

namespace {

// The keep-alive time reported before any idle disconnect. It is compared for equality, so it must
// be this exact value.
const double kNeverDue = 3.4028234663852886e+38;

// The connection as the request manager sees it. The test decides whether it is up and
// accepted; every message handed to it is recorded as its plain body.
class FakeConnection : public IHalvaronConnectionManager {
public:
    bool Init() override { return true; }
    void Shutdown() override {}
    // The answer is taken before the hook runs, so the hook can change the connection while the
    // caller goes on with the old answer. The hook is swapped into a local first, so it runs once
    // even if it leads back here. Checks are counted only while connectAtCheck is set.
    bool IsConnected() override {
        if (connectAtCheck > 0 && ++checks >= connectAtCheck) {
            connected = true;
        }
        bool up = connected;
        if (onIsConnected) {
            std::function<void()> once;
            once.swap(onIsConnected);
            once();
        }
        return up;
    }
    // Connected without ready is the state between sending the handshake and being accepted; a
    // batch tried then is refused.
    bool IsReady() override { return connected && ready; }
    // Only counts the call. The connection does not come up by itself; the test sets the flags
    // when it wants that.
    bool RequestConnection() override {
        CallOut("RequestConnection");
        ++connectionRequests;
        return true;
    }
    // Notes whether a full disconnect was asked for and then drops both flags, so a test that
    // wants to go on sending must accept the connection again.
    void Disconnect(bool full) override {
        CallOut("Disconnect");
        {
            std::lock_guard<std::mutex> lock(mutex);
            disconnects.push_back(full);
        }
        connected = false;
        ready = false;
    }
    // Copies the body with its size, because a batch holds a zero byte. Each try goes into
    // attempts, and only an accepted one into sent as well. Acceptance is read once, after the
    // call-out, so the record and the returned value agree.
    bool TransmitPacket(CPacket* packet) override {
        CallOut("TransmitPacket");
        std::string body(reinterpret_cast<const char*>(packet->m_pData), packet->m_nSize);
        bool accepted = IsReady();
        {
            std::lock_guard<std::mutex> lock(mutex);
            attempts.push_back(body);
            if (accepted) {
                sent.push_back(body);
            }
        }
        // Called before the transmission returns, to imitate a quick answer. The lock is already
        // released, since the hook may let another thread send through this same object and that
        // thread would otherwise wait for ever.
        if (accepted && onSent) {
            onSent(body);
        }
        return accepted;
    }
    void RefreshRepairDeadline() override {}

    void CallOut(const char* name) {
        if (onCallOut) {
            onCallOut(name);
        }
    }
    std::vector<std::string> Attempts() {
        std::lock_guard<std::mutex> lock(mutex);
        return attempts;
    }
    std::vector<std::string> Sent() {
        std::lock_guard<std::mutex> lock(mutex);
        return sent;
    }
    std::vector<bool> Disconnects() {
        std::lock_guard<std::mutex> lock(mutex);
        return disconnects;
    }
    // Every call made to the connection so far (IsConnected and IsReady excepted).
    int Activity() { return connectionRequests + static_cast<int>(Attempts().size()); }

    // Atomic, because some tests change these from a second thread while the manager reads them.
    std::atomic<bool> connected{false};
    std::atomic<bool> ready{false};
    // IsConnected turns true at this check (0: never by itself).
    std::atomic<int> connectAtCheck{0};
    std::atomic<int> checks{0};
    std::atomic<int> connectionRequests{0};
    std::function<void(const std::string& body)> onSent;
    std::function<void(const char* name)> onCallOut;
    // Runs once at the next IsConnected, after its answer is taken.
    std::function<void()> onIsConnected;

private:
    std::mutex mutex;
    std::vector<std::string> attempts;
    std::vector<std::string> sent;
    std::vector<bool> disconnects;
};

// Requests that note their tag when they are destroyed.
std::mutex g_destroyedMutex;
// Guarded by g_destroyedMutex: a request answered on the connection thread is destroyed there,
// while the test reads on its own thread.
std::vector<int> g_destroyed;
std::vector<std::string> g_destroyedBy;  // the function text of each release's label

// Wraps any request class so that its destruction can be seen. The manager deletes through a base
// pointer, and the virtual destructor leads here.
template <typename Request>
class Tagged : public Request {
public:
    Tagged(int tag, int subtype, const std::vector<std::string>& arguments)
        : Request(subtype), m_tag(tag) {
        // The base class depends on the template parameter, so AddArgument is found only through
        // this.
        for (const std::string& argument : arguments) {
            this->AddArgument(argument);
        }
    }
    ~Tagged() override {
        std::lock_guard<std::mutex> lock(g_destroyedMutex);
        g_destroyed.push_back(m_tag);
        // The label is read here, while the release is still going on, to show under whose name it
        // happens.
        g_destroyedBy.push_back(GetAllocationOwner().function);
    }

private:
    int m_tag;
};

// Normal priority, expects an answer; its tag is its argument, so that two never merge.
IHalvaronRequest* Awaitable(int tag) {
    return new Tagged<CHalvaronUserStatRequest>(tag, 7, {std::to_string(tag)});
}

// Returns a copy made under the lock, so the caller can compare it while other threads go on.
std::vector<int> Destroyed() {
    std::lock_guard<std::mutex> lock(g_destroyedMutex);
    return g_destroyed;
}

// The lines that reached the user object's side, and whether each answered a request.
std::mutex g_linesMutex;
std::vector<std::string> g_lines;
std::vector<bool> g_answered;
std::function<void(const char* name)> g_onLine;

// Given to the manager as the receiver of lines. The hook runs before the lock is taken, so
// whatever the hook does cannot block on the recorded lists.
bool RecordLine(const std::string& line, bool answered) {
    if (g_onLine) {
        g_onLine("OnPacket");
    }
    std::lock_guard<std::mutex> lock(g_linesMutex);
    g_lines.push_back(line);
    g_answered.push_back(answered);
    return true;
}

std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(g_linesMutex);
    return g_lines;
}

std::vector<bool> Answered() {
    std::lock_guard<std::mutex> lock(g_linesMutex);
    return g_answered;
}

std::function<void(const char*)> g_onDebugOutput;

// The platform hook is a plain function and cannot carry captures. It forwards to a std::function,
// which can, so a test may collect text in its own locals.
void DebugOutput(const char* text) {
    if (g_onDebugOutput) {
        g_onDebugOutput(text);
    }
}

// The factories below return a new request whose ownership passes to the manager with the push.
// Two of this kind merge in the queue, whereas stores with different texts stay apart.
IHalvaronRequest* CurrentStats() {
    return new CHalvaronUserStatRequest(USERSTAT_REQUEST_CURRENT_STATS);
}

IHalvaronRequest* StoreStats(const std::string& list) {
    CHalvaronUserStatRequest* request = new CHalvaronUserStatRequest(USERSTAT_REQUEST_STORE_STATS);
    request->AddArgument(list);
    return request;
}

// A deferred request: it causes no batch by itself, travels with the next one, and expects no
// answer. A newer name replaces an older one still waiting.
IHalvaronRequest* IngameName(const std::string& name) {
    CHalvaronUserRequest* request = new CHalvaronUserRequest(USER_REQUEST_INGAME_NAME);
    request->AddArgument(name);
    return request;
}

// The argument "1" sets it apart from the idle disconnect, which the manager makes itself with
// "0". It is queued like other requests and expects no answer.
IHalvaronRequest* FinalDisconnect() {
    CHalvaronDaemonRequest* request = new CHalvaronDaemonRequest(DAEMON_REQUEST_DISCONNECT);
    request->AddArgument("1");
    return request;
}

// Builds the body a batch must have: each line closed by a line feed, then one zero byte. The
// lines a and b give five bytes: a, line feed, b, line feed, zero. The zero is added as a
// one-character string, because a "\0" literal would append nothing.
std::string Batch(const std::vector<std::string>& lines) {
    std::string body;
    for (const std::string& line : lines) {
        body += line + "\n";
    }
    return body + std::string(1, '\0');
}

// The idle disconnect is a single line without the zero byte that ends a batch, so the
// whole-string match cannot take one for the other. Its id is not known to the test and may be any
// number.
bool IsIdleDisconnect(const std::string& body) {
    return std::regex_match(body, std::regex("0 [0-9]+ 3 \"0\"\n"));
}

class RequestManagerTest : public ::testing::Test {
public:
    void SetUp() override {
        m_previousConnection = IHalvaronConnectionManager::ms_pInstance;
        PlatformTesting::FreezeClock(true);
        // Stand on a whole second, so that the times of a test add up exactly.
        long long elapsed = std::llround(GetTime() * 1e9);
        long long target = (elapsed / 1000000000LL + 1) * 1000000000LL;
        PlatformTesting::AdvanceClock((target - elapsed + 0.5) / 1e9);
        Fresh();
    }

    void TearDown() override {
        // The manager goes first, while the connection that ms_pInstance names still exists. The
        // hooks are cleared at the end because they may refer to locals of the test that has just
        // returned.
        m_manager.reset();
        for (std::thread& probe : m_probes) {
            probe.join();
        }
        m_fake.reset();
        IHalvaronConnectionManager::ms_pInstance = m_previousConnection;
        PlatformTesting::SetDebugOutputHook(nullptr);
        PlatformTesting::FreezeClock(false);
        g_onLine = nullptr;
        g_onDebugOutput = nullptr;
    }

    // A new manager and a new connection, at the present time.
    void Fresh() {
        // Destroying the old manager before the lists are cleared keeps the requests it still held
        // out of the next case's record. Table tests call this once per case, which also starts
        // the gate anew at the present time.
        m_manager.reset();
        m_fake.reset(new FakeConnection);
        IHalvaronConnectionManager::ms_pInstance = m_fake.get();
        {
            std::lock_guard<std::mutex> lock(g_linesMutex);
            g_lines.clear();
            g_answered.clear();
        }
        {
            std::lock_guard<std::mutex> lock(g_destroyedMutex);
            g_destroyed.clear();
            g_destroyedBy.clear();
        }
        m_manager.reset(new CHalvaronRequestManager(&RecordLine));
    }

    void Advance(double seconds) { PlatformTesting::AdvanceClock(seconds); }

    uint32_t Push(IHalvaronRequest* request) {
        // The id is read before the push, since the manager owns the request afterwards and may
        // destroy it at once, as a closed manager does.
        uint32_t id = request->m_nId;
        m_manager->PushRequest(request);
        return id;
    }

    void Manage(bool quit = false) { m_manager->ManageRequests(quit); }

    void Accept() {
        m_fake->connected = true;
        m_fake->ready = true;
    }

    // The connection is up and accepted and the gate open: the next Manage sends a batch.
    void AcceptAndOpen() {
        Accept();
        // ProcessNow sets the gate to the present time, but the gate opens only strictly after
        // that. Without the quarter second the next Manage would do nothing.
        m_manager->ProcessNow();
        Advance(0.25);
    }

    // Writes the body byte by byte, so zero bytes inside it arrive as they are. The message is
    // handled on the calling thread, and its effects are complete on return.
    void Receive(const std::string& body) {
        CPacket packet(false);
        for (char c : body) {
            packet.WriteByte(static_cast<unsigned char>(c));
        }
        m_manager->ReceivePacket(&packet);
    }

    // Sends the given requests in one batch, so that they await their answers.
    void Await(const std::vector<IHalvaronRequest*>& requests) {
        for (IHalvaronRequest* request : requests) {
            Push(request);
        }
        AcceptAndOpen();
        Manage();
        // Holds only if each request given expects an answer and none was awaited before. A
        // failure here returns from this helper alone, not from the test that called it.
        ASSERT_EQ(requests.size(), m_manager->GetNumAwaiting());
    }

    // Sends the request, then lets its answer time out: a copy waits to be sent again.
    uint32_t QueueAgainUnanswered(IHalvaronRequest* request) {
        uint32_t id = request->m_nId;
        Await({request});
        // Without this the gate would stay closed for 60 s after the batch. The step of 25.25 s is
        // just past the 25 s limit. With nothing pending, the pass only queues the request again,
        // and the idle disconnect then drops the connection.
        m_manager->ProcessNow();
        Advance(25.25);
        Manage();
        EXPECT_EQ(1u, m_manager->GetNumPending());
        return id;
    }

    // Collects what the action prints to standard output. GoogleTest allows one capture at a time,
    // so an action must not call this again; helpers such as Await therefore leave the capturing
    // to their caller.
    static std::string Capture(const std::function<void()>& action) {
        testing::internal::CaptureStdout();
        action();
        return testing::internal::GetCapturedStdout();
    }

    // True when another thread gets the manager's mutex at once. A probe still blocked is
    // joined at the end of the test.
    bool MutexIsFree() {
        // Shared with the probe, because a blocked probe outlives this call and sets the flag
        // later, when a local would be gone.
        auto done = std::make_shared<std::atomic<bool>>(false);
        CHalvaronRequestManager* manager = m_manager.get();
        m_probes.emplace_back([manager, done] {
            manager->GetNumAwaiting();
            *done = true;
        });
        // Gives the probe about a second in steps of 1 ms, so a slow start of the thread is not
        // taken for a held mutex.
        for (int i = 0; i < 1000 && !*done; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return *done;
    }

    std::unique_ptr<FakeConnection> m_fake;
    std::unique_ptr<CHalvaronRequestManager> m_manager;
    std::vector<std::thread> m_probes;
    IHalvaronConnectionManager* m_previousConnection = nullptr;
};

// ---- the processing gate -------------------------------------------------------------------

TEST_F(RequestManagerTest, GateOpensOnlyAfterTheTimeOfItsLastEvent) {
    struct Case {
        const char* event;
        std::function<void(RequestManagerTest&)> arrange;
        double closedAt;  // after the event: nothing happens yet
        double openAt;    // the connection is asked or the batch tried
    };
    const Case cases[] = {
        {"construction", [](RequestManagerTest& t) { t.Push(Awaitable(1)); }, 0.0, 0.25},
        {"urgent push while disconnected", [](RequestManagerTest& t) { t.Push(CurrentStats()); },
         1.0, 1.25},
        {"connection asked",
         [](RequestManagerTest& t) {
             t.Push(CurrentStats());
             t.Advance(1.25);
             t.Manage();
             ASSERT_EQ(1, t.m_fake->connectionRequests);
         },
         0.25, 0.375},
        {"batch refused",
         [](RequestManagerTest& t) {
             t.Push(Awaitable(1));
             t.m_fake->connected = true;
             t.Advance(0.25);
             t.Manage();
             ASSERT_EQ(1u, t.m_fake->Attempts().size());
         },
         3.0, 3.25},
        {"batch transmitted",
         [](RequestManagerTest& t) {
             t.Push(Awaitable(1));
             t.AcceptAndOpen();
             t.Manage();
             ASSERT_EQ(1u, t.m_fake->Sent().size());
         },
         60.0, 60.25},
        {"batch transmitted, then a normal push while connected",
         [](RequestManagerTest& t) {
             t.Push(Awaitable(1));
             t.AcceptAndOpen();
             t.Manage();
             t.Push(Awaitable(2));
         },
         60.0, 60.25},
        {"batch transmitted, then an urgent push while connected",
         [](RequestManagerTest& t) {
             t.Push(Awaitable(1));
             t.AcceptAndOpen();
             t.Manage();
             ASSERT_EQ(1u, t.m_fake->Sent().size());
             t.Push(CurrentStats());
         },
         1.0, 1.25},
        {"server accepted, then an urgent push while connected: not later",
         [](RequestManagerTest& t) {
             t.Push(Awaitable(1));
             t.AcceptAndOpen();
             t.Manage();
             t.m_manager->ProcessNow();
             t.Push(CurrentStats());
         },
         0.0, 0.25},
        {"server accepted (ProcessNow)",
         [](RequestManagerTest& t) {
             t.Push(Awaitable(1));
             t.AcceptAndOpen();
             t.Manage();
             t.Push(CurrentStats());
             t.Advance(5.0);
             t.m_manager->ProcessNow();
         },
         0.0, 0.25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        Fresh();
        Capture([&] { c.arrange(*this); });
        int before = m_fake->Activity();
        Advance(c.closedAt);
        Capture([&] { Manage(); });
        EXPECT_EQ(before, m_fake->Activity()) << "gate open too early";
        Advance(c.openAt - c.closedAt);
        Capture([&] { Manage(); });
        EXPECT_EQ(before + 1, m_fake->Activity()) << "gate still closed";
    }
}

TEST_F(RequestManagerTest, UrgentRequestAsksForAConnectionAndIsSentOnceAccepted) {
    Capture([&] { Push(CurrentStats()); });
    EXPECT_DOUBLE_EQ(GetTime() + 1.0, m_manager->GetNextProcessTime());
    Advance(1.25);
    Capture([&] { Manage(); });
    EXPECT_EQ(1, m_fake->connectionRequests);
    EXPECT_DOUBLE_EQ(GetTime() + 0.3, m_manager->GetNextProcessTime());
    EXPECT_TRUE(m_fake->Attempts().empty());

    // The server accepts before the 0.3 s are over.
    Accept();
    // Acceptance pulls the gate forward: the batch leaves 0.125 s later, although the retry was
    // set 0.3 s after the connection request.
    m_manager->ProcessNow();
    Advance(0.125);
    Capture([&] { Manage(); });
    EXPECT_EQ(1u, m_fake->Sent().size());
    EXPECT_EQ(1u, m_manager->GetNumAwaiting());
    EXPECT_DOUBLE_EQ(GetTime() + 60.0, m_manager->GetNextProcessTime());
}

// A game that asks again before the second is over: the batch still goes out 1 s after the
// first urgent request that waits.
TEST_F(RequestManagerTest, UrgentRequestsGatherForOneSecondFromTheFirstThatWaits) {
    struct Case {
        const char* name;
        // A gate moved by each push would never open here: with 0.5 s between pushes it would
        // always stay at least half a second ahead.
        double interval;  // between two pushes of the same request
        bool store;       // StoreStats with a new text each time, else RequestCurrentStats
    };
    const Case cases[] = {
        {"current statistics every 500 ms", 0.5, false},
        {"a store every frame", 0.015625, true},
        {"a store every 999 ms", 0.999, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        double first = GetTime();
        int pushes = 0;
        Capture([&] {
            // The 5 s bound ends the loop if no connection is ever asked for, so a failure shows
            // in the checks below and not as a hang.
            while (m_fake->connectionRequests == 0 && GetTime() < first + 5.0) {
                if (c.store) {
                    Push(StoreStats(std::to_string(pushes) + ",1;"));
                } else {
                    Push(CurrentStats());
                }
                ++pushes;
                if (m_manager->GetNextProcessTime() > first + 1.0) {
                    ADD_FAILURE() << "gate moved past 1 s after the first push, at push " << pushes;
                    break;
                }
                Advance(c.interval);
                Manage();
            }
        });
        EXPECT_EQ(1, m_fake->connectionRequests);
        // The first Manage past 1 s must act. With steps of 0.015625 s, the 64th call falls on
        // exactly 1.0 s and finds the gate closed, and the 65th at 1.015625 s asks, which is the
        // limit allowed here.
        EXPECT_LE(GetTime(), first + 1.0 + c.interval);
    }
}

TEST_F(RequestManagerTest, GatheringEndsWithTheBatchThatSendsIt) {
    Capture([&] { Push(CurrentStats()); });
    Advance(0.5);
    Capture([&] { Push(CurrentStats()); });
    EXPECT_DOUBLE_EQ(GetTime() + 0.5, m_manager->GetNextProcessTime()) << "1 s from the first";
    Advance(0.75);
    Capture([&] { Manage(); });
    ASSERT_EQ(1, m_fake->connectionRequests);
    // The gathering second ended at 1.0 s and the connection was asked for at 1.25 s, so the gate
    // now stands at the retry time of 1.55 s. The push at 1.375 s must leave it there.
    double retry = m_manager->GetNextProcessTime();
    Advance(0.125);
    Capture([&] { Push(CurrentStats()); });
    EXPECT_EQ(retry, m_manager->GetNextProcessTime()) << "the second is over: no gate change";

    AcceptAndOpen();
    Capture([&] { Manage(); });
    ASSERT_EQ(1u, m_fake->Sent().size());
    m_fake->connected = false;
    m_fake->ready = false;
    // Half of the 60 s pause after the batch is still to run. A push made while disconnected
    // shortens it to one second.
    Advance(30.0);
    Capture([&] { Push(StoreStats("1,1;")); });
    EXPECT_DOUBLE_EQ(GetTime() + 1.0, m_manager->GetNextProcessTime()) << "a new gathering";
}

// A request made while another's answer is awaited goes out at most 1 s after it was made: on
// the open connection, or on a new one when an idle disconnect came before or after it.
TEST_F(RequestManagerTest, UrgentRequestDuringAnotherRoundTripGoesOutWithinASecond) {
    struct Urgent {
        uint32_t id;
        double pushedAt;
    };
    struct Case {
        const char* name;
        // Starts with a store awaited on an accepted connection.
        std::function<Urgent(RequestManagerTest&, uint32_t store)> arrange;
        bool disconnected;  // an idle disconnect came between
    };
    const Case cases[] = {
        {"pushed, then the connection thread's idle disconnect",
         [](RequestManagerTest& t, uint32_t store) {
             t.Advance(1.375);
             Urgent urgent{t.Push(CurrentStats()), GetTime()};
             t.Advance(0.125);
             t.Receive("1 " + std::to_string(store) + " 1\n");
             return urgent;
         },
         true},
        {"the connection thread's idle disconnect, then pushed",
         [](RequestManagerTest& t, uint32_t store) {
             t.Advance(1.375);
             t.Receive("1 " + std::to_string(store) + " 1\n");
             t.Advance(0.125);
             return Urgent{t.Push(CurrentStats()), GetTime()};
         },
         true},
        {"queued again by the time-out pass, then the game thread's idle disconnect",
         [](RequestManagerTest& t, uint32_t store) {
             // A batch without answers goes out while the store is late: the pass that follows
             // it queues the store again and ends the connection.
             t.Advance(25.25);
             t.Push(FinalDisconnect());
             t.m_manager->ProcessNow();
             t.Advance(0.125);
             Urgent urgent{store, GetTime()};
             t.Manage();
             EXPECT_EQ(1u, t.m_fake->Disconnects().size());
             EXPECT_EQ(1u, t.m_manager->GetNumPending());
             return urgent;
         },
         true},
        {"the game thread's idle disconnect, then pushed",
         [](RequestManagerTest& t, uint32_t store) {
             t.Advance(1.375);
             t.Receive("1 " + std::to_string(store) + " 1\n");
             t.Accept();
             t.Push(FinalDisconnect());
             t.m_manager->ProcessNow();
             t.Advance(0.125);
             t.Manage();
             EXPECT_EQ(2u, t.m_fake->Disconnects().size());
             t.Advance(0.125);
             return Urgent{t.Push(CurrentStats()), GetTime()};
         },
         true},
        {"pushed, the connection stays open",
         [](RequestManagerTest& t, uint32_t /*store*/) {
             t.Advance(1.375);
             return Urgent{t.Push(CurrentStats()), GetTime()};
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        Urgent urgent{};
        Capture([&] {
            uint32_t store = Push(StoreStats("1,5;"));
            AcceptAndOpen();
            Manage();
            ASSERT_EQ(1u, m_manager->GetNumAwaiting());
            urgent = c.arrange(*this, store);
        });
        EXPECT_LE(m_manager->GetNextProcessTime(), urgent.pushedAt + 1.0);
        EXPECT_EQ(c.disconnected, !m_fake->connected);
        const int before = m_fake->Activity();
        Advance(urgent.pushedAt + 0.875 - GetTime());
        Capture([&] { Manage(); });
        EXPECT_EQ(before, m_fake->Activity()) << "gate open too early";
        Advance(0.25);
        Capture([&] { Manage(); });
        EXPECT_EQ(before + 1, m_fake->Activity()) << "still waiting";
        if (c.disconnected) {
            AcceptAndOpen();
            Capture([&] { Manage(); });
        }
        ASSERT_FALSE(m_fake->Sent().empty());
        EXPECT_NE(std::string::npos,
                  m_fake->Sent().back().find(" " + std::to_string(urgent.id) + " "))
            << m_fake->Sent().back();
    }
}

// ---- keep-alive ------------------------------------------------------------------------------

TEST_F(RequestManagerTest, KeepAliveIsQueuedTenSecondsAfterTheLastIdleDisconnect) {
    // An hour without a keep-alive shows that the timer does not start with the manager but with
    // the first idle disconnect.
    Advance(3600.0);
    Capture([&] { Manage(); });
    EXPECT_EQ(0u, m_manager->GetNumPending()) << "no keep-alive before the first idle disconnect";
    EXPECT_EQ(kNeverDue, m_manager->GetNextKeepAliveTime());

    // An answer message that leaves nothing awaited ends in the idle disconnect.
    std::string out = Capture([&] { Receive("\n"); });
    // The printed figure is 0 because the connection was never up; with an accepted connection it
    // is 1.
    EXPECT_EQ("Sending deco packet : 0\n", out);
    EXPECT_EQ(1u, m_fake->Disconnects().size());
    double disconnectedAt = GetTime();
    EXPECT_EQ(disconnectedAt + 10.0, m_manager->GetNextKeepAliveTime());

    // At exactly 10 s the keep-alive is not yet due; a quarter second later it is. The following
    // one is counted from the moment this one is queued, not from the time it was due.
    Advance(10.0);
    Capture([&] { Manage(); });
    EXPECT_EQ(0u, m_manager->GetNumPending());

    Advance(0.25);
    out = Capture([&] { Manage(); });
    EXPECT_EQ("Adding request. Pending list size : 1\n", out);
    EXPECT_EQ(GetTime() + 10.0, m_manager->GetNextKeepAliveTime());
    EXPECT_EQ(GetTime() + 1.0, m_manager->GetNextProcessTime()) << "urgent, nothing connected";

    // The next one replaces the one still queued.
    Advance(10.25);
    out = Capture([&] { Manage(); });
    EXPECT_NE(std::string::npos, out.find("Adding request. Pending list size : 1\n"));
    EXPECT_EQ(1u, m_manager->GetNumPending());

    // Sent with the next batch and answered, it leads to the next idle disconnect.
    AcceptAndOpen();
    Capture([&] { Manage(); });
    ASSERT_EQ(1u, m_fake->Sent().size());
    std::string body = m_fake->Sent()[0];
    ASSERT_FALSE(body.empty());
    EXPECT_EQ('\0', body.back());
    // The closing zero byte is cut off first, so that the pattern covers only the request line.
    EXPECT_TRUE(std::regex_match(body.substr(0, body.size() - 1), std::regex("0 [0-9]+ 2\n")))
        << body;
}

// A keep-alive is urgent: while connected it goes out within the second, on that connection.
TEST_F(RequestManagerTest, KeepAliveDueWhileConnectedGoesOutWithinASecond) {
    uint32_t id = 0;
    Capture([&] {
        id = Push(Awaitable(1));
        AcceptAndOpen();
        Manage();
        Receive("1 " + std::to_string(id) + " 0\n");  // answered: the idle disconnect
    });
    Accept();
    Advance(10.25);
    Capture([&] { Manage(); });
    EXPECT_EQ(1u, m_manager->GetNumPending());
    EXPECT_EQ(GetTime() + 1.0, m_manager->GetNextProcessTime());
    EXPECT_EQ(2u, m_fake->Sent().size()) << "the batch and the idle disconnect only";
    Advance(1.125);
    Capture([&] { Manage(); });
    ASSERT_EQ(3u, m_fake->Sent().size());
    const std::string body = m_fake->Sent()[2];
    ASSERT_FALSE(body.empty());
    EXPECT_EQ('\0', body.back());
    EXPECT_TRUE(std::regex_match(body.substr(0, body.size() - 1), std::regex("0 [0-9]+ 2\n")))
        << body;
}

// ---- pushing and merging ---------------------------------------------------------------------

TEST_F(RequestManagerTest, DeferredRequestWaitsForABatchThatAnotherRequestCauses) {
    std::string out = Capture([&] {
        Push(IngameName("Ann"));
        Push(IngameName("Bob"));
    });
    // Both lines say 1 because the second name took the place of the first.
    EXPECT_EQ("Adding request. Pending list size : 1\nAdding request. Pending list size : 1\n",
              out);
    EXPECT_EQ(1u, m_manager->GetNumDeferred());
    EXPECT_EQ(0u, m_manager->GetNumPending());

    // The gate is long open by now, so only the lack of anything but a deferred request keeps the
    // manager quiet.
    Advance(100.0);
    Capture([&] { Manage(); });
    EXPECT_EQ(0, m_fake->Activity()) << "a deferred request alone causes nothing";

    IHalvaronRequest* stats = CurrentStats();
    std::string statsLine = stats->GetText();
    // The size printed is 1 although a name is waiting too: deferred requests are counted in a
    // list of their own.
    EXPECT_EQ("Adding request. Pending list size : 1\n", Capture([&] { Push(stats); }));
    AcceptAndOpen();
    out = Capture([&] { Manage(); });
    ASSERT_EQ(1u, m_fake->Sent().size());
    const std::string body = m_fake->Sent()[0];
    // The deferred name follows the pending requests in the body, even though it was pushed first.
    EXPECT_EQ(0u, body.find(statsLine + "\n"));
    EXPECT_NE(std::string::npos, body.find(" 1 \"Bob\"\n"));
    EXPECT_EQ(std::string::npos, body.find("Ann"));
    EXPECT_EQ(0u, m_manager->GetNumDeferred());
    EXPECT_EQ(1u, m_manager->GetNumAwaiting()) << "the name expects no answer";
}

TEST_F(RequestManagerTest, NewerRequestTakesThePlaceOfTheOneItReplaces) {
    IHalvaronRequest* first = StoreStats("1,1;");
    IHalvaronRequest* replaced =
        new Tagged<CHalvaronUserStatRequest>(2, USERSTAT_REQUEST_CURRENT_STATS, {});
    IHalvaronRequest* last = StoreStats("3,3;");
    IHalvaronRequest* newer = CurrentStats();
    // The newer request stands in the middle, where the replaced one was, and not at the end. The
    // texts are taken now, while the test still owns the requests.
    std::vector<std::string> expected = {first->GetText(), newer->GetText(), last->GetText()};
    std::string out = Capture([&] {
        Push(first);
        Push(replaced);
        Push(last);
        Push(newer);
    });
    EXPECT_EQ(
        "Adding request. Pending list size : 1\n"
        "Adding request. Pending list size : 2\n"
        "Adding request. Pending list size : 3\n"
        "Adding request. Pending list size : 3\n",
        out);
    // Only the replaced request carries a tag, so this shows that it was destroyed at the merge,
    // well before anything was sent.
    EXPECT_EQ(std::vector<int>{2}, Destroyed());

    AcceptAndOpen();
    Capture([&] { Manage(); });
    ASSERT_EQ(1u, m_fake->Sent().size());
    EXPECT_EQ(Batch(expected), m_fake->Sent()[0]);
}

TEST_F(RequestManagerTest, NullRequestIsReportedAndIgnored) {
    testsupport::ScopedWorkingDirectory directory;
    // The report asks through a message box, and this answer lets the call return. It is set back
    // to -1 straight after, so that later tests are not answered by it.
    PlatformTesting::SetMessageBoxAnswer(IDIGNORE);
    int boxes = PlatformTesting::MessageBoxCount();
    std::string out = Capture([&] { m_manager->PushRequest(nullptr); });
    PlatformTesting::SetMessageBoxAnswer(-1);
    EXPECT_EQ(boxes + 1, PlatformTesting::MessageBoxCount());
    EXPECT_EQ("", out);
    EXPECT_EQ(0u, m_manager->GetNumPending());
    EXPECT_EQ(0u, m_manager->GetNumDeferred());
}

// ---- batches ---------------------------------------------------------------------------------

TEST_F(RequestManagerTest, BatchHoldsOneLinePerRequestThenAZeroByte) {
    IHalvaronRequest* a = StoreStats("4,10;");
    IHalvaronRequest* b = CurrentStats();
    std::string lineA = a->GetText();
    std::string lineB = b->GetText();
    Capture([&] {
        Push(a);
        Push(b);
    });
    AcceptAndOpen();
    std::string out = Capture([&] { Manage(); });
    // The lines are printed in quotes as they are; quotes inside an argument are not escaped in
    // this output.
    EXPECT_EQ("Parsing 2 requests\n- 0 : \"" + lineA + "\"\n- 1 : \"" + lineB + "\"\n", out);
    ASSERT_EQ(1u, m_fake->Sent().size());
    EXPECT_EQ(lineA + "\n" + lineB + "\n" + std::string(1, '\0'), m_fake->Sent()[0]);
    EXPECT_EQ(0u, m_manager->GetNumPending());
    EXPECT_EQ(2u, m_manager->GetNumAwaiting());
    // Two answers are awaited, so the connection must stay up after the batch.
    EXPECT_TRUE(m_fake->Disconnects().empty());
}

TEST_F(RequestManagerTest, BatchWithoutAwaitedAnswersIsFollowedByTheIdleDisconnect) {
    IHalvaronRequest* final = FinalDisconnect();
    std::string line = final->GetText();
    Capture([&] { Push(final); });
    AcceptAndOpen();
    std::string out = Capture([&] { Manage(); });
    EXPECT_EQ("Parsing 1 requests\n- 0 : \"" + line + "\"\nSending deco packet : 1\n", out);
    std::vector<std::string> sent = m_fake->Sent();
    // The batch comes first and the idle disconnect follows in the same call, because the only
    // request expects no answer and nothing holds the connection.
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(Batch({line}), sent[0]);
    EXPECT_TRUE(IsIdleDisconnect(sent[1])) << sent[1];
    EXPECT_EQ(std::vector<bool>{false}, m_fake->Disconnects());
    EXPECT_EQ(0u, m_manager->GetNumAwaiting());
    EXPECT_EQ(GetTime() + 10.0, m_manager->GetNextKeepAliveTime());
    EXPECT_EQ(GetTime() + 60.0, m_manager->GetNextProcessTime());
}

TEST_F(RequestManagerTest, RefusedBatchKeepsEveryRequestInOrderTheDeferredIncluded) {
    IHalvaronRequest* a = Awaitable(1);
    IHalvaronRequest* name = IngameName("Cy");
    IHalvaronRequest* b = Awaitable(2);
    // Pending requests come first in the order pushed, then the deferred name, although it was
    // pushed between the two.
    std::string expected = Batch({a->GetText(), b->GetText(), name->GetText()});
    Capture([&] {
        Push(a);
        Push(name);
        Push(b);
    });
    m_fake->connected = true;  // handshake sent, not yet accepted
    Advance(0.25);
    std::string out = Capture([&] { Manage(); });
    EXPECT_NE(std::string::npos, out.find("Parsing 3 requests\n"));
    ASSERT_EQ(1u, m_fake->Attempts().size());
    EXPECT_EQ(expected, m_fake->Attempts()[0]);
    // Once tried, the deferred name counts as pending with the others. That keeps the order, so
    // the next try sends the same bytes.
    EXPECT_EQ(3u, m_manager->GetNumPending());
    EXPECT_EQ(0u, m_manager->GetNumDeferred());
    EXPECT_EQ(0u, m_manager->GetNumAwaiting());
    EXPECT_EQ(GetTime() + 3.0, m_manager->GetNextProcessTime());
    EXPECT_TRUE(Destroyed().empty());

    AcceptAndOpen();
    Capture([&] { Manage(); });
    ASSERT_EQ(1u, m_fake->Sent().size());
    EXPECT_EQ(expected, m_fake->Sent()[0]);
    // Only now do two requests await answers. The name expects none and is done once it is sent.
    EXPECT_EQ(2u, m_manager->GetNumAwaiting());
}

TEST_F(RequestManagerTest, ProgressLinesHideCredentials) {
    CHalvaronDaemonRequest* logOn = new CHalvaronDaemonRequest(DAEMON_REQUEST_AUTHENTICATE);
    logOn->AddArgument("KEY-s3cret");
    CHalvaronUserRequest* link = new CHalvaronUserRequest(USER_REQUEST_LINK_ACCOUNT);
    link->AddArgument("player@example.org");
    link->AddArgument("pa55word");
    std::string logOnLine = logOn->GetText();
    std::string linkLine = link->GetText();
    std::string logOnId = std::to_string(logOn->m_nId);
    std::string linkId = std::to_string(link->m_nId);
    Capture([&] {
        Push(logOn);
        Push(link);
    });
    AcceptAndOpen();
    std::string out = Capture([&] { Manage(); });
    // Each argument is masked on its own, so the count of arguments and the ids stay readable in
    // the output while the body that is sent keeps the real text.
    EXPECT_EQ("Parsing 2 requests\n- 0 : \"0 " + logOnId + " 0 \"***\"\"\n- 1 : \"2 " + linkId +
                  " 0 \"***\" \"***\"\"\n",
              out);
    ASSERT_EQ(1u, m_fake->Sent().size());
    EXPECT_EQ(Batch({logOnLine, linkLine}), m_fake->Sent()[0]) << "the service gets them whole";
}

// ---- answer time-out -------------------------------------------------------------------------

// A request made while the service was unreachable awaits its answer once it is finally sent.
TEST_F(RequestManagerTest, RequestSentLongAfterItWasMadeAwaitsItsAnswer) {
    uint32_t id = 0;
    Capture([&] { id = Push(CurrentStats()); });
    Capture([&] {
        // 60 steps of 0.5 s make 30 s, longer than the 25 s allowed for an answer. The gate lets
        // the first request for a connection through at 1.5 s, and each later step is past the 0.3
        // s retry, which gives 58 requests in all.
        for (int i = 0; i < 60; ++i) {
            Advance(0.5);
            Manage();
        }
    });
    EXPECT_LT(50, m_fake->connectionRequests);
    EXPECT_TRUE(m_fake->Attempts().empty());

    AcceptAndOpen();
    // This call both sends the batch and looks for late answers. If the waiting time ran from the
    // creation of the request, it would be sent and queued again at once.
    std::string out = Capture([&] { Manage(); });
    EXPECT_EQ(std::string::npos, out.find("Adding request")) << "queued again by the same call";
    ASSERT_EQ(1u, m_fake->Sent().size());
    EXPECT_EQ(1u, m_manager->GetNumAwaiting());
    EXPECT_EQ(0u, m_manager->GetNumPending());
    EXPECT_TRUE(m_fake->Disconnects().empty()) << "the connection stays for the answer";

    std::string answer = "1 " + std::to_string(id) + " 0 \"1,5;\"";
    out = Capture([&] { Receive(answer + "\n"); });
    EXPECT_EQ(
        "received packet ! TYPE : `1` ID : `" + std::to_string(id) + "`\nSending deco packet : 1\n",
        out);
    EXPECT_EQ(std::vector<std::string>{answer}, Lines());
    EXPECT_EQ(0u, m_manager->GetNumAwaiting());
    // The batch and, after its answer, the idle disconnect, since nothing else is awaited.
    ASSERT_EQ(2u, m_fake->Sent().size());
    EXPECT_TRUE(IsIdleDisconnect(m_fake->Sent()[1]));

    // The same answer again matches nothing.
    out = Capture([&] { Receive(answer + "\n"); });
    EXPECT_NE(std::string::npos, out.find("request not found !\n"));
}

TEST_F(RequestManagerTest, AnswerIsLateOnly25SecondsAfterTheLastTransmission) {
    IHalvaronRequest* request = CurrentStats();
    std::string line = request->GetText();
    uint32_t id = request->m_nId;
    Capture([&] { Push(request); });
    Advance(30.0);  // no connection meanwhile
    AcceptAndOpen();
    Capture([&] { Manage(); });
    ASSERT_EQ(1u, m_fake->Sent().size());
    double sentAt = GetTime();

    // Open the gate for the time-out pass without sending anything.
    Advance(24.75);
    // Sets the gate at 24.75 s, so the pass runs at exactly 25.0 s after the transmission. At the
    // limit itself the answer is not yet late.
    m_manager->ProcessNow();
    Advance(0.25);
    ASSERT_EQ(sentAt + 25.0, GetTime());
    std::string out = Capture([&] { Manage(); });
    EXPECT_EQ("", out);
    EXPECT_EQ(1u, m_manager->GetNumAwaiting());

    m_manager->ProcessNow();
    Advance(0.25);
    out = Capture([&] { Manage(); });
    // At 25.25 s the request is late. It goes back to the queue, and with nothing left to await
    // the idle disconnect follows at once.
    EXPECT_EQ("Adding request. Pending list size : 1\nSending deco packet : 1\n", out);
    EXPECT_EQ(0u, m_manager->GetNumAwaiting());
    EXPECT_EQ(1u, m_manager->GetNumPending());

    // Sent again, it awaits its answer for another 25 s from then.
    AcceptAndOpen();
    Capture([&] { Manage(); });
    std::vector<std::string> sent = m_fake->Sent();
    ASSERT_EQ(3u, sent.size());
    EXPECT_EQ(Batch({line}), sent[2]) << "the same request, the same id";
    // Again exactly 25.0 s, this time after the second transmission. The request is not late if
    // the time was restarted by that sending, and the answer must still find it.
    Advance(24.75);
    m_manager->ProcessNow();
    Advance(0.25);
    Capture([&] { Manage(); });
    std::string out2 = Capture([&] { Receive("1 " + std::to_string(id) + " 0\n"); });
    EXPECT_EQ(std::string::npos, out2.find("request not found !")) << "still awaited";
}

TEST_F(RequestManagerTest, TimeOutPassQueuesAgainEveryLateRequestInItsOrder) {
    IHalvaronRequest* a = Awaitable(1);
    IHalvaronRequest* b = Awaitable(2);
    std::string lines = Batch({a->GetText(), b->GetText()});
    Capture([&] { Await({a, b}); });
    Advance(10.0);
    IHalvaronRequest* c = Awaitable(3);
    Capture([&] {
        Push(c);
        m_manager->ProcessNow();
        Advance(0.25);
        Manage();
    });
    ASSERT_EQ(2u, m_fake->Sent().size());
    // All three are awaited, but c was sent 10.25 s after a and b, so it has a time limit of its
    // own.
    EXPECT_EQ(3u, m_manager->GetNumAwaiting());

    m_manager->ProcessNow();
    Advance(15.0);  // a and b: 25.25 s since sent, c: 15 s
    std::string out = Capture([&] { Manage(); });
    EXPECT_EQ("Adding request. Pending list size : 1\nAdding request. Pending list size : 2\n",
              out);
    EXPECT_EQ(2u, m_manager->GetNumPending());
    EXPECT_EQ(1u, m_manager->GetNumAwaiting());
    EXPECT_TRUE(m_fake->Disconnects().empty()) << "c is still awaited";

    m_manager->ProcessNow();
    Advance(0.25);
    Capture([&] { Manage(); });
    ASSERT_EQ(3u, m_fake->Sent().size());
    // The two late requests go out again with unchanged lines and ids and in their old order, and
    // nothing is destroyed on the way.
    EXPECT_EQ(lines, m_fake->Sent()[2]);
    EXPECT_TRUE(Destroyed().empty());
}

TEST_F(RequestManagerTest, LastLateRequestIsFollowedByTheIdleDisconnect) {
    Capture([&] { Await({Awaitable(1), Awaitable(2)}); });
    m_manager->ProcessNow();
    Advance(25.25);
    std::string out = Capture([&] { Manage(); });
    // Both late requests are queued before the single idle disconnect. It follows the pass as a
    // whole and not each request.
    EXPECT_EQ(
        "Adding request. Pending list size : 1\nAdding request. Pending list size : 2\n"
        "Sending deco packet : 1\n",
        out);
    EXPECT_EQ(std::vector<bool>{false}, m_fake->Disconnects());
    EXPECT_TRUE(IsIdleDisconnect(m_fake->Sent().back()));
}

// ---- received messages -----------------------------------------------------------------------

TEST_F(RequestManagerTest, ReceivedLinesAreMatchedAndHandedOnInOrder) {
    // A row gives the ids awaited, the message, and what must come of it. A line of a single word
    // ends the message there: earlier lines keep their effect, later ones are not looked at, and
    // no idle disconnect follows. An empty first line also yields nothing to hand on, yet it does
    // end in the idle disconnect. With equal ids the request sent first is matched.
    struct Case {
        const char* name;
        std::vector<uint32_t> awaited;  // ids; the tag of each request is its index
        std::string body;
        std::string output;               // without the idle disconnect's line
        std::vector<std::string> handed;  // lines that reached the user object
        std::vector<int> matched;         // tags of the requests destroyed
        bool idleDisconnect;
    };
    // In the atol row, +123abc reads as 123, a number too large for a 32-bit int becomes
    // 2147483647, -1 becomes 4294967295 as an unsigned id, and x reads as 0. Bodies with zero
    // bytes are given with their length, since a plain literal would end at the first one. Their
    // literals are split so that the zero and the digit after it are not read as one octal escape.
    const Case cases[] = {
        {"one answer",
         {123},
         "2 123 0 1",
         "received packet ! TYPE : `2` ID : `123`\n",
         {"2 123 0 1"},
         {0},
         true},
        {"first line a single word", {123}, "hello\n2 123 0 1\n", "", {}, {}, false},
        {"a later single word ends the message",
         {5},
         "1 5 0\nword\n1 6 0\n",
         "received packet ! TYPE : `1` ID : `5`\n",
         {"1 5 0"},
         {0},
         false},
        {"unknown ids",
         {},
         "1 5 0\n1 6 0 \"x y\"\n",
         "received packet ! TYPE : `1` ID : `5`\nrequest not found !\n"
         "received packet ! TYPE : `1` ID : `6`\nrequest not found !\n",
         {"1 5 0", "1 6 0 \"x y\""},
         {},
         true},
        {"unknown id while another is awaited",
         {9},
         "1 5 0\n",
         "received packet ! TYPE : `1` ID : `5`\nrequest not found !\n",
         {"1 5 0"},
         {},
         false},
        {"the same id twice: the front one",
         {77, 77},
         "0 77 2\n",
         "received packet ! TYPE : `0` ID : `77`\n",
         {"0 77 2"},
         {0},
         false},
        {"ids as atol reads them",
         {123, 2147483647u, 4294967295u, 0},
         "1 +123abc 0\n1 99999999999 0\n1 -1 0\n1 x 0\n",
         "received packet ! TYPE : `1` ID : `+123abc`\n"
         "received packet ! TYPE : `1` ID : `99999999999`\n"
         "received packet ! TYPE : `1` ID : `-1`\n"
         "received packet ! TYPE : `1` ID : `x`\n",
         {"1 +123abc 0", "1 99999999999 0", "1 -1 0", "1 x 0"},
         {0, 1, 2, 3},
         true},
        {"lines ended by 0x00",
         {1, 2},
         std::string("1 2 0\0"
                     "1 1 0\0",
                     12),
         "received packet ! TYPE : `1` ID : `2`\nreceived packet ! TYPE : `1` ID : `1`\n",
         {"1 2 0", "1 1 0"},
         {1, 0},
         true},
        {"body beginning with a line feed", {}, "\n1 5 0\n", "", {}, {}, true},
        {"body beginning with 0x00",
         {},
         std::string("\0"
                     "1 5 0\n",
                     7),
         "",
         {},
         {},
         true},
        {"carriage return stays in the line",
         {4},
         "1 4 0\r\n",
         "received packet ! TYPE : `1` ID : `4`\n",
         {"1 4 0\r"},
         {0},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        if (!c.awaited.empty()) {
            std::vector<IHalvaronRequest*> requests;
            for (size_t i = 0; i < c.awaited.size(); ++i) {
                IHalvaronRequest* request = Awaitable(static_cast<int>(i));
                // The chosen id is set before the push, so the batch already carries it. The
                // arguments still differ, so requests with equal ids are not merged.
                request->m_nId = c.awaited[i];
                requests.push_back(request);
            }
            Capture([&] { Await(requests); });
        }
        size_t sentBefore = m_fake->Sent().size();
        std::string out = Capture([&] { Receive(c.body); });
        std::string deco = c.idleDisconnect ? "Sending deco packet : 1\n" : "";
        // Without awaited requests the row never accepted the connection, so the idle disconnect
        // is refused and prints 0.
        if (c.awaited.empty()) {
            deco = c.idleDisconnect ? "Sending deco packet : 0\n" : "";  // never connected
        }
        EXPECT_EQ(c.output + deco, out);
        EXPECT_EQ(c.handed, Lines());
        EXPECT_EQ(c.matched, Destroyed());
        EXPECT_EQ(c.awaited.size() - c.matched.size(), m_manager->GetNumAwaiting());
        EXPECT_EQ(c.idleDisconnect ? 1u : 0u, m_fake->Disconnects().size());
        if (c.idleDisconnect && !c.awaited.empty()) {
            ASSERT_EQ(sentBefore + 1, m_fake->Sent().size());
            EXPECT_TRUE(IsIdleDisconnect(m_fake->Sent().back()));
        }
    }
}

// Only an answer to a request sent and not yet answered gives the game a result; a late answer
// to a request that the time-out pass queued again answers the queued copy.
TEST_F(RequestManagerTest, LineAnswersARequestOnlyOnceAndOnlyWhenSent) {
    // The answered flag is what the receiver of the line is told. The line itself is handed on in
    // each row; the flag is true only if the id belonged to a request that had been sent and was
    // still unanswered.
    struct Case {
        const char* name;
        std::function<uint32_t(RequestManagerTest&)> arrange;  // the id the line carries
        bool answered;
        size_t pendingAfter;
        std::vector<int> destroyed;
    };
    const Case cases[] = {
        {"awaited",
         [](RequestManagerTest& t) {
             IHalvaronRequest* request = Awaitable(1);
             uint32_t id = request->m_nId;
             t.Await({request});
             return id;
         },
         true,
         0,
         {1}},
        {"answered before",
         [](RequestManagerTest& t) {
             IHalvaronRequest* request = Awaitable(1);
             uint32_t id = request->m_nId;
             t.Await({request});
             t.Receive("1 " + std::to_string(id) + " 1 1\n");
             return id;
         },
         false,
         0,
         {1}},
        {"never sent, still queued",
         [](RequestManagerTest& t) { return t.Push(Awaitable(1)); },
         false,
         1,
         {}},
        {"never made", [](RequestManagerTest&) { return 4242u; }, false, 0, {}},
        {"queued again by the time-out pass",
         [](RequestManagerTest& t) { return t.QueueAgainUnanswered(Awaitable(1)); },
         true,
         0,
         {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        uint32_t id = 0;
        Capture([&] { id = c.arrange(*this); });
        // The row answered before has already recorded one line, so only the growth by one and the
        // last flag are checked.
        std::vector<bool> before = Answered();
        std::string out = Capture([&] { Receive("1 " + std::to_string(id) + " 1 1\n"); });
        std::vector<bool> answered = Answered();
        ASSERT_EQ(before.size() + 1, answered.size());
        EXPECT_EQ(c.answered, answered.back());
        EXPECT_EQ(!c.answered, out.find("request not found !\n") != std::string::npos) << out;
        EXPECT_EQ(c.pendingAfter, m_manager->GetNumPending());
        EXPECT_EQ(c.destroyed, Destroyed());
    }

    // The answered copy is not sent again.
    Accept();
    m_manager->ProcessNow();
    Advance(0.25);
    size_t sent = m_fake->Sent().size();
    Capture([&] { Manage(); });
    EXPECT_EQ(sent, m_fake->Sent().size());
}

// The connection thread may answer the copy queued again while the game's thread is about to
// send it: the batch is then empty and nothing goes out.
TEST_F(RequestManagerTest, LateAnswerTakingTheLastQueuedCopyLeavesNoEmptyBatch) {
    uint32_t id = 0;
    Capture([&] { id = QueueAgainUnanswered(Awaitable(1)); });
    AcceptAndOpen();
    size_t attempts = m_fake->Attempts().size();
    // Runs inside the IsConnected call of Manage, after true was taken as its answer. The manager
    // goes on towards a batch while the answer removes the only request. The join would never
    // return if the manager held its mutex during that call.
    m_fake->onIsConnected = [this, id] {
        std::thread connectionThread([this, id] { Receive("1 " + std::to_string(id) + " 1 1\n"); });
        connectionThread.join();
    };
    std::string out = Capture([&] { Manage(); });
    EXPECT_EQ(std::string::npos, out.find("Parsing")) << out;
    EXPECT_EQ(0u, m_manager->GetNumPending());
    std::vector<std::string> sent = m_fake->Attempts();
    // The one new attempt comes from the answer: it left nothing awaited, so the receiving side
    // sent the idle disconnect.
    ASSERT_EQ(attempts + 1, sent.size()) << "the idle disconnect only";
    EXPECT_TRUE(IsIdleDisconnect(sent.back()));
}

// The batch is in flight when a late answer and its repetition arrive for a copy queued again:
// the copy is answered once and destroyed once, whether the batch goes out or is refused.
TEST_F(RequestManagerTest, RepeatedLateAnswerDuringTheSendTakesTheCopyOnce) {
    for (bool accepted : {true, false}) {
        SCOPED_TRACE(accepted ? "sent" : "refused");
        Fresh();
        uint32_t id = 0;
        Capture([&] { id = QueueAgainUnanswered(Awaitable(1)); });
        IHalvaronRequest* next = Awaitable(2);
        IHalvaronRequest* name = IngameName("Cy");
        // What must remain once the answered copy is taken out: the second request and then the
        // deferred name.
        std::string rest = Batch({next->GetText(), name->GetText()});
        Capture([&] {
            Push(next);
            Push(name);
        });
        if (accepted) {
            AcceptAndOpen();
        } else {
            m_fake->connected = true;  // handshake sent, not yet accepted
            m_manager->ProcessNow();
            Advance(0.25);
        }
        m_fake->onCallOut = [this, id](const char* call) {
            // Other calls to the connection pass through the same hook; only the transmission is
            // the moment wanted here.
            if (std::string(call) != "TransmitPacket") {
                return;
            }
            m_fake->onCallOut = nullptr;
            std::string answer = "1 " + std::to_string(id) + " 1 1\n";
            std::thread connectionThread([this, answer] { Receive(answer + answer); });
            connectionThread.join();
        };
        Capture([&] { Manage(); });
        // The first answer finds the copy although it is just being sent; its repetition finds
        // nothing. Had the copy been left in the batch, it would be answered or destroyed a second
        // time.
        EXPECT_EQ((std::vector<bool>{true, false}), Answered());
        EXPECT_EQ((std::vector<int>{1}), Destroyed());
        if (accepted) {
            EXPECT_EQ(0u, m_manager->GetNumPending());
            // Only the second request awaits an answer, since the name expects none.
            EXPECT_EQ(1u, m_manager->GetNumAwaiting());
            continue;
        }
        // The second request and the name went back to the queue. The copy, answered during the
        // refused transmission, must not return with them.
        EXPECT_EQ(2u, m_manager->GetNumPending());
        EXPECT_EQ(0u, m_manager->GetNumAwaiting());
        AcceptAndOpen();
        Advance(3.25);
        Capture([&] { Manage(); });
        ASSERT_FALSE(m_fake->Sent().empty());
        EXPECT_EQ(rest, m_fake->Sent().back()) << "the rest of the refused batch, in its order";
    }
}

TEST_F(RequestManagerTest, EmptyPacketDoesNothing) {
    CPacket packet(false);
    // No bytes at all means no line, not even an empty one. A message of a single line feed would
    // have ended in the idle disconnect.
    std::string out = Capture([&] { m_manager->ReceivePacket(&packet); });
    EXPECT_EQ("", out);
    EXPECT_TRUE(m_fake->Disconnects().empty());
    EXPECT_TRUE(m_fake->Attempts().empty());
}

TEST_F(RequestManagerTest, IdleDisconnectLooksOnlyAtAwaitedRequests) {
    IHalvaronRequest* awaited = Awaitable(1);
    awaited->m_nId = 11;
    Capture([&] {
        Await({awaited});
        Push(IngameName("Dee"));
        Push(Awaitable(2));
    });
    std::string out = Capture([&] { Receive("1 11 0\n"); });
    EXPECT_NE(std::string::npos, out.find("Sending deco packet : 1\n"));
    EXPECT_EQ(std::vector<bool>{false}, m_fake->Disconnects());
    // One pending and one deferred request were there when the last awaited answer came, and
    // neither held the disconnect back.
    EXPECT_EQ(1u, m_manager->GetNumPending());
    EXPECT_EQ(1u, m_manager->GetNumDeferred());
}

// ---- threads and locks -----------------------------------------------------------------------

RequestManagerTest* g_probingTest = nullptr;
std::mutex g_probedMutex;
std::set<std::string> g_probed;
std::atomic<int> g_blocked{0};

// Passed as a plain function to the hooks, so it reaches the fixture through g_probingTest. The
// name is noted first, which lets the test confirm afterwards that each kind of call was really
// reached.
void Probe(const char* name) {
    {
        std::lock_guard<std::mutex> lock(g_probedMutex);
        g_probed.insert(name);
    }
    if (!g_probingTest->MutexIsFree()) {
        ++g_blocked;
        ADD_FAILURE() << "mutex held while calling " << name;
    }
}

TEST_F(RequestManagerTest, MutexIsNeverHeldWhileCallingOut) {
    g_probingTest = this;
    g_probed.clear();
    g_blocked = 0;
    m_fake->onCallOut = Probe;
    g_onLine = Probe;
    g_onDebugOutput = [](const char* text) {
        // Other debug output may pass through the hook; only the quit-mode warning is probed.
        if (std::strstr(text, "Entering in quit mode !")) {
            Probe("Warning");
        }
    };
    PlatformTesting::SetDebugOutputHook(&DebugOutput);
    Capture([&] {
        uint32_t id = Push(CurrentStats());
        Advance(1.25);
        Manage();  // RequestConnection
        AcceptAndOpen();
        Manage();                                     // TransmitPacket
        Receive("1 " + std::to_string(id) + " 0\n");  // OnPacket, TransmitPacket, Disconnect
        Push(CurrentStats());
        // The answer above ended in an idle disconnect that dropped the connection, so it is
        // accepted again for the quit-mode batch.
        Accept();
        Manage(true);  // Warning, TransmitPacket
        m_manager->ProcessNow();
        Advance(25.25);
        Manage();  // time-out pass
    });
    std::set<std::string> expected = {"RequestConnection", "TransmitPacket", "Disconnect",
                                      "OnPacket", "Warning"};
    // Compared as a whole set, because a call that was never made would otherwise pass as one made
    // without the mutex.
    EXPECT_EQ(expected, g_probed);
    EXPECT_EQ(0, g_blocked.load());
}

// An answer can be read on the connection thread before TransmitPacket has returned.
TEST_F(RequestManagerTest, AnswerReadBeforeTheTransmissionReturnsStillMatches) {
    m_fake->onSent = [this](const std::string& body) {
        // A batch ends in a zero byte and the idle disconnect does not. The answers below cause an
        // idle disconnect, which comes back to this hook and must not be answered in turn.
        if (body.empty() || body.back() != '\0') {
            return;  // the idle disconnect
        }
        std::string answers;
        for (size_t start = 0, end; (end = body.find('\n', start)) != std::string::npos;
             start = end + 1) {
            std::string line = body.substr(start, end - start);
            // Keeps the line up to its second blank, which is the type and the id, and adds a
            // result: 1 12 7 "1" becomes 1 12 0 1.
            answers += line.substr(0, line.find(' ', line.find(' ') + 1)) + " 0 1\n";
        }
        std::thread connectionThread([this, answers] { Receive(answers); });
        connectionThread.join();
    };
    Capture([&] {
        Push(Awaitable(1));
        Push(Awaitable(2));
    });
    AcceptAndOpen();
    std::string out = Capture([&] { Manage(); });
    EXPECT_EQ(std::string::npos, out.find("request not found !")) << out;
    // Holds only if the requests can be matched before TransmitPacket returns. Entered as awaited
    // afterwards, they would stay there although their answers had come.
    EXPECT_EQ(0u, m_manager->GetNumAwaiting());
    EXPECT_EQ((std::vector<int>{1, 2}), Destroyed());
    EXPECT_EQ(2u, Lines().size());
}

TEST_F(RequestManagerTest, GameThreadAndConnectionThreadRunTogether) {
    // Both threads sleep for real time here, so the clock has to run.
    PlatformTesting::FreezeClock(false);
    Accept();
    std::atomic<bool> stop{false};
    std::thread connectionThread([&] {
        int n = 0;
        while (!stop) {
            CPacket packet(false);
            // Both sides use the ids 0 to 49 over and over, so that lines often meet a request
            // that is queued, being sent or awaited.
            std::string body = "1 " + std::to_string(n++ % 50) + " 0\n";
            for (char c : body) {
                packet.WriteByte(static_cast<unsigned char>(c));
            }
            m_manager->ReceivePacket(&packet);
            m_manager->ProcessNow();
            // Set again on each pass, since an answer that leaves nothing awaited drops the
            // connection.
            m_fake->connected = true;
            m_fake->ready = true;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    Capture([&] {
        for (int i = 0; i < 500; ++i) {
            IHalvaronRequest* request = Awaitable(i);
            request->m_nId = static_cast<uint32_t>(i % 50);
            Push(request);
            Manage();
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        // The thread is stopped and joined inside the capture, so its last output does not reach
        // the console after the capture ends.
        stop = true;
        connectionThread.join();
    });
    // The order of events differs from run to run, so only some progress is asserted. The test is
    // about both threads getting through without a deadlock or a crash.
    EXPECT_GT(m_fake->Sent().size(), 0u);
}

// ---- quit mode (real sleeps) -----------------------------------------------------------------

TEST_F(RequestManagerTest, QuitModeWithAnAcceptedConnectionSendsTheFinalDisconnect) {
    std::vector<std::string> warnings;
    g_onDebugOutput = [&](const char* text) { warnings.push_back(text); };
    PlatformTesting::SetDebugOutputHook(&DebugOutput);
    Capture([&] { Receive("\n"); });  // the first idle disconnect: keep-alives from now on
    // Past the 10 s of the keep-alive, so an ordinary call would queue one now. In quit mode the
    // batch must hold the final disconnect alone.
    Advance(10.25);
    Accept();
    IHalvaronRequest* final = FinalDisconnect();
    std::string line = final->GetText();
    Capture([&] { Push(final); });
    std::string out = Capture([&] { Manage(true); });
    EXPECT_EQ("Parsing 1 requests\n- 0 : \"" + line + "\"\nSending deco packet : 1\n", out)
        << "no keep-alive while quitting";
    std::vector<std::string> sent = m_fake->Sent();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(Batch({line}), sent[0]);
    EXPECT_TRUE(IsIdleDisconnect(sent[1]));
    bool reported = false;
    for (const std::string& warning : warnings) {
        reported = reported || warning.find("Entering in quit mode !") != std::string::npos;
    }
    EXPECT_TRUE(reported);
}

// While quitting, the answers still awaited are taken; the first line that answers nothing
// leaves the rest of the message.
TEST_F(RequestManagerTest, QuitModeTakesAwaitedAnswersUntilAStrayLine) {
    IHalvaronRequest* first = Awaitable(1);
    IHalvaronRequest* second = Awaitable(2);
    std::string firstId = std::to_string(first->m_nId);
    std::string secondId = std::to_string(second->m_nId);
    Capture([&] {
        Await({first, second});
        // Nothing is queued or late, so this call sends nothing and only puts the manager in quit
        // mode for the message that follows.
        Manage(true);
    });
    std::string out =
        Capture([&] { Receive("1 " + firstId + " 1 1\n1 4242 1 1\n1 " + secondId + " 1 1\n"); });
    EXPECT_EQ("received packet ! TYPE : `1` ID : `" + firstId +
                  "`\nreceived packet ! TYPE : `1` ID : `4242`\n"
                  "Leaving the rest of a message: shutting down\n",
              out);
    // The stray line is not handed on, unlike outside quit mode, where it would be reported as
    // unanswered. The second answer comes after it and is not read, so its request stays awaited.
    EXPECT_EQ((std::vector<bool>{true}), Answered());
    EXPECT_EQ((std::vector<int>{1}), Destroyed());
    EXPECT_EQ(1u, m_manager->GetNumAwaiting());
}

TEST_F(RequestManagerTest, QuitModeBatchBeforeTheAcceptanceIsRefusedAndKept) {
    Capture([&] { Push(FinalDisconnect()); });
    // Checks are not counted while connectAtCheck is 0, so the target is 3 and the third check
    // from here finds the connection up. Ready stays false, and the batch is therefore refused.
    m_fake->connectAtCheck = m_fake->checks + 3;  // up during the wait, not yet accepted
    // No time has passed since the manager was made, so an ordinary call would find the gate
    // closed. Quit mode asks for the connection all the same.
    std::string out = Capture([&] { Manage(true); });
    EXPECT_EQ(1, m_fake->connectionRequests);
    EXPECT_NE(std::string::npos, out.find("Parsing 1 requests\n"));
    EXPECT_EQ(1u, m_fake->Attempts().size());
    EXPECT_TRUE(m_fake->Sent().empty());
    EXPECT_EQ(1u, m_manager->GetNumPending());
}

TEST_F(RequestManagerTest, QuitModeWithoutAConnectionWaitsTwoSecondsThenRunsTheTimeOutPass) {
    Capture([&] { Await({Awaitable(1)}); });
    // The flags are cleared directly and not through Disconnect, so the manager is not involved in
    // the loss and still awaits the answer.
    m_fake->connected = false;  // the connection was lost
    m_fake->ready = false;
    Advance(25.25);
    Capture([&] { Push(FinalDisconnect()); });
    // The wait is in real time while the manager's clock stands still, so it is measured with the
    // steady clock. The upper bound is wide to allow for a busy machine.
    auto start = std::chrono::steady_clock::now();
    std::string out = Capture([&] { Manage(true); });
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(waited, 1.9);
    EXPECT_LT(waited, 10.0);
    EXPECT_EQ(1, m_fake->connectionRequests);
    // The size is 2 because the final disconnect, never sent, is still queued when the late
    // request joins it. The 0 shows that the idle disconnect found no connection.
    EXPECT_EQ("Adding request. Pending list size : 2\nSending deco packet : 0\n", out)
        << "no batch; the late request is queued again";
    EXPECT_EQ(2u, m_manager->GetNumPending());
    EXPECT_EQ(0u, m_manager->GetNumAwaiting());
}

// ---- the game's regular call ----------------------------------------------------------------

TEST_F(RequestManagerTest, RunCallbacksDeliversThenManagesRequestsThenDispatchesEvents) {
    // HalvaronAPI_RunCallbacks takes no manager, so the test goes through the shared instance,
    // which must be set by now.
    CHalvaronRequestManager* requests = CHalvaronRequestManager::ms_pInstance;
    ASSERT_NE(nullptr, requests);
    std::unique_ptr<CEventManager> ownEvents;
    // Uses an event manager already in place and makes one only if there is none. Only the one
    // made here is destroyed at the end, and the shared pointer is then cleared.
    if (!IEventManager::ms_pInstance) {
        ownEvents.reset(new CEventManager);
    }
    IEventManager* events = IEventManager::ms_pInstance;

    struct Callback : CHalvaronCallbackBase {
        void OnCallback(void*) override { requestsSeen = fake->connectionRequests; }
        FakeConnection* fake = nullptr;
        // -1 means never called, which sets that apart from a call made before any connection
        // request.
        int requestsSeen = -1;
    } callback;
    callback.fake = m_fake.get();
    struct Listener : IEventListener {
        bool OnEvent(IEvent*) override {
            requestsSeen = fake->connectionRequests;
            return true;
        }
        FakeConnection* fake = nullptr;
        int requestsSeen = -1;
    } listener;
    listener.fake = m_fake.get();

    Capture([&] { requests->PushRequest(CurrentStats()); });
    // Past the gathering second, so the managing step has exactly one visible effect: it asks for
    // a connection. The count each receiver sees tells on which side of that step it ran.
    Advance(1.25);
    HalvaronAPI_RegisterCallback(&callback, 101);
    g_CallbackManager.Post(101, ::operator new(4));
    events->AddListener(&listener);
    listener.StartListening();
    events->PostEvent(CreateEventA("connected"), 4);

    bool result = false;
    Capture([&] { result = HalvaronAPI_RunCallbacks(); });
    EXPECT_TRUE(result);
    // 0 means that the callback ran before requests were managed, and 1 in the listener means that
    // events came after.
    EXPECT_EQ(0, callback.requestsSeen);
    EXPECT_EQ(1, listener.requestsSeen);
    EXPECT_EQ(1, m_fake->connectionRequests.load());

    // Both receivers are locals, so they must be taken off the lists before the test returns.
    HalvaronAPI_UnregisterCallback(&callback, 101);
    events->RemoveListener(&listener);
    if (ownEvents) {
        ownEvents.reset();
        IEventManager::ms_pInstance = nullptr;
    }
}

TEST_F(RequestManagerTest, RequestsWithoutAnAnswerAreDestroyedUnderTheManagingLabel) {
    Capture([&] {
        Push(Awaitable(1));
        Push(new Tagged<CHalvaronUserRequest>(3, USER_REQUEST_INGAME_NAME, {"Eve"}));
    });
    AcceptAndOpen();
    Capture([&] { Manage(); });
    // The name is destroyed within the call that sent it. The first request is still awaited and
    // so does not appear.
    ASSERT_EQ(std::vector<int>{3}, Destroyed());
    // Taken only after Destroyed has returned, because that function locks the same mutex, which
    // is not recursive.
    std::lock_guard<std::mutex> lock(g_destroyedMutex);
    EXPECT_EQ(std::vector<std::string>{"CHalvaronRequestManager::ManageRequests"}, g_destroyedBy);
}

// ---- after the shutdown ----------------------------------------------------------------------

TEST_F(RequestManagerTest, ClosedManagerQueuesAndSendsNothing) {
    Capture([&] {
        Push(Awaitable(1));
        Receive("\n");  // the first idle disconnect: keep-alives would follow
    });
    m_manager->Close();
    EXPECT_TRUE(m_manager->IsClosed());
    int before = m_fake->Activity();
    std::string out = Capture([&] {
        Push(Awaitable(2));
        Push(IngameName("Fay"));
        Accept();
        // Long enough for the gate and for the keep-alive, which would otherwise both act in the
        // next call.
        Advance(30.0);
        Manage();
    });
    EXPECT_EQ("", out);
    // The tagged request is destroyed by the push itself. The name carries no tag, so only the
    // empty deferred list shows that it was not kept.
    EXPECT_EQ(std::vector<int>{2}, Destroyed());
    EXPECT_EQ(1u, m_manager->GetNumPending()) << "what was queued before stays, unsent";
    EXPECT_EQ(0u, m_manager->GetNumDeferred());
    EXPECT_EQ(before, m_fake->Activity());
}

// ---- destruction -----------------------------------------------------------------------------

TEST_F(RequestManagerTest, DestructorDestroysEveryHeldRequest) {
    // Leaves one request in each place the manager can hold one: awaited, pending and deferred.
    Capture([&] {
        Await({Awaitable(1)});
        Push(Awaitable(2));
        Push(new Tagged<CHalvaronUserRequest>(3, USER_REQUEST_INGAME_NAME, {"Eve"}));
    });
    m_manager.reset();
    std::vector<int> destroyed = Destroyed();
    // Sorted, because the order in which the destructor goes through its lists is not part of the
    // rule.
    std::sort(destroyed.begin(), destroyed.end());
    EXPECT_EQ((std::vector<int>{1, 2, 3}), destroyed);
    // The one message is the batch that Await sent before the destruction.
    EXPECT_TRUE(m_fake->Sent().size() == 1u) << "nothing is sent";
}

}  // namespace
