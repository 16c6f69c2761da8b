// The connection manager and its thread against the local service over loopback, with the
// request manager standing in for the game's side.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EventManager.h"
#include "HalvaronBaseRequest.h"
#include "HalvaronConnectionManager.h"
#include "HalvaronService.h"
#include "Packet.h"
#include "ServiceWire.h"
#include "TestSupport.h"
#include "halvaronrequestmanager.h"

using ::testing::HasSubstr;

struct ConnectionManagerTestPeer {
    explicit ConnectionManagerTestPeer(CHalvaronConnectionManager& manager) : m(manager) {}
    CHalvaronConnectionManager& m;
    std::string SessionNumber() { return m.m_sessionNumber; }
    std::vector<unsigned char> Key() { return {m.m_sessionKey, m.m_sessionKey + 32}; }
    std::vector<unsigned char> IV() { return {m.m_sessionIV, m.m_sessionIV + 32}; }
    int State() { return m.m_eState; }
    bool InRun() { return m.m_bInRun; }
};

namespace {

// The managers the library builds at load, made here when the test binary has none.
IEventManager* Events() {
    if (!CSingleton<IEventManager>::ms_pInstance) {
        static CEventManager events;
    }
    return CSingleton<IEventManager>::ms_pInstance;
}

CHalvaronRequestManager* Requests() {
    Events();
    if (!CSingleton<CHalvaronRequestManager>::ms_pInstance) {
        static CHalvaronRequestManager requests;
    }
    return CSingleton<CHalvaronRequestManager>::ms_pInstance;
}

CHalvaronConnectionManager* Connection() {
    Requests();
    if (!CSingleton<IHalvaronConnectionManager>::ms_pInstance) {
        static CHalvaronConnectionManager connection;
    }
    return static_cast<CHalvaronConnectionManager*>(
        CSingleton<IHalvaronConnectionManager>::ms_pInstance);
}

std::mutex g_mutex;
std::vector<std::string> g_lines;

bool RecordLine(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lines.push_back(line);
    return true;
}

std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_lines;
}

struct Seen {
    std::string name;
    bool full;
    bool repaired;
};

struct RecordingListener : IEventListener {
    std::vector<Seen> seen;
    bool OnEvent(IEvent* event) override {
        seen.push_back({event->GetName(), event->GetBool("full", false),
                        event->GetBool("connection_repaired", false)});
        return true;
    }
};

IHalvaronRequest* LogOnRequest() {
    CHalvaronDaemonRequest* request = new CHalvaronDaemonRequest(DAEMON_REQUEST_AUTHENTICATE);
    request->AddArgument("KEY-LINKED");
    return request;
}

class ConnectionE2E : public ::testing::Test {
protected:
    void SetUp() override {
        halvaron_service::Options options;
        options.port = 0;
        options.log = [](const std::string&) {};
        service.reset(new halvaron_service::Service(options));
        std::string error;
        ASSERT_TRUE(service->Start(&error)) << error;
        std::ofstream("Halvaron.conf") << "127.0.0.1:" << service->Port() << "\n";

        Requests()->SetPacketHandler(&RecordLine);
        Events()->AddListener(&listener);
        listener.StartListening();
        ASSERT_TRUE(Connection()->Init());
    }

    void TearDown() override {
        service->Stop();
        // The thread's last events would otherwise stay queued at exit.
        Connection()->Shutdown();
        Pump([this] { return !peer().InRun(); }, 1000);
        Events()->DispatchEvents();
        Events()->RemoveListener(&listener);
    }

    // The game's loop: the request manager's processing and the events' dispatch, until `done`.
    bool Pump(const std::function<bool()>& done, int timeoutMs = 8000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < until) {
            Requests()->ManageRequests(false);
            Events()->DispatchEvents();
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    bool WaitDisconnected() {
        return Pump([] { return !Connection()->IsConnected(); });
    }

    ConnectionManagerTestPeer peer() { return ConnectionManagerTestPeer(*Connection()); }

    testsupport::ScopedWorkingDirectory directory;
    std::unique_ptr<halvaron_service::Service> service;
    RecordingListener listener;
};

}  // namespace

TEST_F(ConnectionE2E, FullHandshakeCarriesTheKeysAndSessionNumberThenTheBatchFollowsAcceptance) {
    Requests()->PushRequest(LogOnRequest());
    ASSERT_TRUE(Pump([] { return !Lines().empty(); }));
    ASSERT_TRUE(WaitDisconnected());

    auto handshakes = service->Handshakes();
    ASSERT_EQ(1u, handshakes.size());
    const auto& handshake = handshakes[0];
    EXPECT_EQ(512u, handshake.hexLength);
    ASSERT_EQ(70u, handshake.text.size());
    EXPECT_EQ('0', handshake.form);
    EXPECT_EQ(peer().SessionNumber(), handshake.text.substr(65));
    EXPECT_EQ(peer().Key(), std::vector<unsigned char>(handshake.key, handshake.key + 32));
    EXPECT_EQ(peer().IV(), std::vector<unsigned char>(handshake.iv, handshake.iv + 32));
    EXPECT_TRUE(handshake.accepted);

    // The batch on the accepted connection, then the idle disconnect.
    ASSERT_TRUE(Pump([this] { return service->Messages().size() >= 2; }));
    auto messages = service->Messages();
    ASSERT_EQ(2u, messages.size());
    EXPECT_EQ(handshake.connection, messages[0].connection);
    EXPECT_THAT(messages[0].body, HasSubstr(" 0 \"KEY-LINKED\"\n"));
    EXPECT_EQ('\0', messages[0].body.back());
    EXPECT_THAT(messages[1].body, HasSubstr(" 3 \"0\"\n"));
    EXPECT_THAT(Lines()[0], HasSubstr(" 0 1 1001 7 42"));

    ASSERT_EQ(2u, listener.seen.size());
    EXPECT_EQ("connected", listener.seen[0].name);
    EXPECT_FALSE(listener.seen[0].repaired);
    EXPECT_EQ("disconnect", listener.seen[1].name);
    EXPECT_FALSE(listener.seen[1].full);
}

TEST_F(ConnectionE2E, RefusalEndsTheSessionAndAFullHandshakeFollowsMarkedRepaired) {
    service->RefuseNextHandshakes(1);
    Requests()->PushRequest(LogOnRequest());
    ASSERT_TRUE(Pump([] { return !Lines().empty(); }));

    auto handshakes = service->Handshakes();
    ASSERT_EQ(2u, handshakes.size());
    EXPECT_FALSE(handshakes[0].accepted);
    EXPECT_EQ('0', handshakes[1].form);
    EXPECT_TRUE(handshakes[1].accepted);
    EXPECT_NE(0, std::memcmp(handshakes[0].key, handshakes[1].key, 32));
    EXPECT_EQ(handshakes[0].sessionNumber, handshakes[1].sessionNumber);

    // Events of one dispatch come by priority, so only their content is checked here.
    ASSERT_TRUE(Pump([this] { return listener.seen.size() >= 3; }));
    int connected = 0;
    int repaired = 0;
    int full = 0;
    for (const Seen& seen : listener.seen) {
        connected += seen.name == "connected";
        repaired += seen.name == "connected" && seen.repaired;
        full += seen.name == "disconnect" && seen.full;
    }
    EXPECT_EQ(2, connected);
    EXPECT_EQ(1, repaired);
    EXPECT_EQ(1, full);
    EXPECT_EQ("connected", listener.seen[0].name);
    EXPECT_FALSE(listener.seen[0].repaired);
}

TEST_F(ConnectionE2E, RepairFormWithinTwentySecondsOfAnIdleDisconnectAndTheFullFormAfter) {
    Requests()->PushRequest(LogOnRequest());
    ASSERT_TRUE(Pump([] { return Lines().size() == 1; }));
    ASSERT_TRUE(WaitDisconnected());
    const std::vector<unsigned char> firstKey = peer().Key();

    Requests()->PushRequest(LogOnRequest());
    ASSERT_TRUE(Pump([] { return Lines().size() == 2; }));
    ASSERT_TRUE(WaitDisconnected());
    auto handshakes = service->Handshakes();
    ASSERT_EQ(2u, handshakes.size());
    EXPECT_EQ('1', handshakes[1].form);
    EXPECT_EQ("1" + peer().SessionNumber(), handshakes[1].text);
    EXPECT_TRUE(handshakes[1].accepted);
    EXPECT_EQ(firstKey, peer().Key());
    int connectedEvents = 0;
    for (const Seen& seen : listener.seen) {
        connectedEvents += seen.name == "connected";
    }
    EXPECT_EQ(1, connectedEvents);

    PlatformTesting::AdvanceClock(21.0);
    Requests()->PushRequest(LogOnRequest());
    ASSERT_TRUE(Pump([] { return Lines().size() >= 3; }));
    handshakes = service->Handshakes();
    ASSERT_EQ(3u, handshakes.size());
    EXPECT_EQ('0', handshakes[2].form);
    EXPECT_TRUE(handshakes[2].accepted);
    EXPECT_NE(firstKey, peer().Key());
}

TEST_F(ConnectionE2E, PiecesUnderTwentyMillisecondsApartAreOneMessageLongerGapsSplitIt) {
    service->SplitNextAnswers(1, 3);
    Requests()->PushRequest(LogOnRequest());
    ASSERT_TRUE(Pump([] { return !Lines().empty(); }));
    ASSERT_TRUE(WaitDisconnected());
    EXPECT_THAT(Lines()[0], HasSubstr(" 0 1 1001 7 42"));

    // Split by 80 ms: two pieces, each dropped because it does not decrypt.
    service->SplitNextAnswers(1, 80);
    ::testing::internal::CaptureStdout();
    Requests()->PushRequest(LogOnRequest());
    ASSERT_TRUE(Pump([this] { return service->Requests().size() >= 3; }));
    Pump([] { return false; }, 600);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(1u, Lines().size());
    size_t drops = 0;
    for (size_t at = out.find("StreamTransformationFilter"); at != std::string::npos;
         at = out.find("StreamTransformationFilter", at + 1)) {
        ++drops;
    }
    EXPECT_EQ(2u, drops) << out;
    EXPECT_TRUE(Connection()->IsReady());
}

TEST_F(ConnectionE2E, AnswerSentRightBeforeTheServiceClosesIsStillHandedOn) {
    service->LeaveUnanswered(REQUEST_TYPE_DAEMON, DAEMON_REQUEST_AUTHENTICATE);
    Requests()->PushRequest(LogOnRequest());
    ASSERT_TRUE(Pump([] { return Connection()->IsReady(); }));
    ASSERT_TRUE(Pump([this] { return !service->Requests().empty(); }));
    listener.seen.clear();

    ASSERT_TRUE(service->SendLines(peer().SessionNumber(), {"0 77 2"}, true));
    ASSERT_TRUE(Pump([] { return !Connection()->IsConnected(); }));
    ASSERT_EQ(1u, Lines().size());
    EXPECT_EQ("0 77 2", Lines()[0]);
    ASSERT_TRUE(Pump([this] { return !listener.seen.empty(); }));
    EXPECT_EQ("disconnect", listener.seen[0].name);
    EXPECT_FALSE(listener.seen[0].full);
    EXPECT_EQ(CONNECTION_STATE_DISCONNECTED, peer().State());
}

TEST_F(ConnectionE2E, SentSizesFollowTheAesBlocks) {
    service->LeaveUnanswered(REQUEST_TYPE_DAEMON, DAEMON_REQUEST_AUTHENTICATE);
    Requests()->PushRequest(LogOnRequest());
    ASSERT_TRUE(Pump([this] { return !service->Messages().empty(); }));
    ASSERT_TRUE(Connection()->IsReady());
    service->ClearRecords();

    const std::vector<std::pair<int, size_t>> cases = {{10, 16}, {14, 16}, {15, 32}};
    double slowest = 0.0;
    for (const auto& c : cases) {
        CPacket packet(false);
        const std::string body(c.first, 'z');
        packet.WriteData(body.data(), c.first);
        auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(Connection()->TransmitPacket(&packet));
        slowest = std::max(
            slowest,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        ASSERT_TRUE(Pump([this] { return !service->Messages().empty(); }));
        auto messages = service->Messages();
        ASSERT_EQ(1u, messages.size());
        EXPECT_EQ(c.second, messages[0].wireSize) << c.first;
        EXPECT_EQ(0x01, messages[0].header);
        EXPECT_EQ(body, messages[0].body);
        service->ClearRecords();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    // The connection thread waits on the socket under the lock, turn after turn: a caller of
    // the game's thread still gets in within a turn or two, never seconds later.
    EXPECT_LT(slowest, 0.5);
}

TEST(ConnectionUnreachable, EveryTurnPrintsTryingToConnect) {
    testsupport::ScopedWorkingDirectory directory;
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    close(probe);  // nobody listens on this port now
    const std::string server = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    std::ofstream("Halvaron.conf") << server;

    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(Connection()->Init());
    Connection()->RequestConnection();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_FALSE(Connection()->IsConnected());
    std::string out = ::testing::internal::GetCapturedStdout();
    const std::string line = "Trying to connect to " + server + "\n";
    size_t turns = 0;
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) {
        ++turns;
    }
    // A turn is three refused tries 33 ms apart.
    EXPECT_GE(turns, 3u) << out;
    EXPECT_EQ(CONNECTION_STATE_CONNECTING, ConnectionManagerTestPeer(*Connection()).State());
}

TEST_F(ConnectionE2E, ShutdownEndsTheConnectionFullyAndStopsTheThread) {
    service->LeaveUnanswered(REQUEST_TYPE_DAEMON, DAEMON_REQUEST_AUTHENTICATE);
    Requests()->PushRequest(LogOnRequest());
    ASSERT_TRUE(Pump([this] { return !service->Requests().empty(); }));
    listener.seen.clear();

    Connection()->Shutdown();
    EXPECT_FALSE(Connection()->IsConnected());
    EXPECT_EQ(std::vector<unsigned char>(32, 0), peer().Key());
    ASSERT_TRUE(Pump([this] { return service->OpenConnections() == 0; }));
    ASSERT_TRUE(Pump([this] { return !peer().InRun(); }, 1000));
    ASSERT_EQ(1u, listener.seen.size());
    EXPECT_EQ("disconnect", listener.seen[0].name);
    EXPECT_TRUE(listener.seen[0].full);

    // A stopped thread connects no more, whatever is asked of it.
    Connection()->RequestConnection();
    Pump([] { return false; }, 200);
    EXPECT_EQ(1u, service->Handshakes().size());
}

// A bare loopback peer that reads the handshake and holds its answer back: until the accepted
// word comes, the request manager's batch is printed but nothing is sent.
TEST(ConnectionBeforeAcceptance, TheBatchWaitsForTheAcceptedWord) {
    testsupport::ScopedWorkingDirectory directory;
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, listen(listener, 1));
    socklen_t length = sizeof(address);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::ofstream("Halvaron.conf") << "127.0.0.1:" << ntohs(address.sin_port);

    std::atomic<bool> handshakeRead(false);
    std::atomic<bool> accept(false);
    std::atomic<size_t> beforeAcceptance(0);
    std::atomic<size_t> afterAcceptance(0);
    std::thread peer([&] {
        int connection = ::accept(listener, nullptr, nullptr);
        char buffer[2048];
        size_t handshake = 0;
        while (handshake < 512) {
            ssize_t n = recv(connection, buffer, 512 - handshake, 0);
            if (n <= 0) {
                break;
            }
            handshake += static_cast<size_t>(n);
        }
        handshakeRead = true;
        while (!accept) {
            ssize_t n = recv(connection, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n > 0) {
                beforeAcceptance += static_cast<size_t>(n);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const unsigned char word[4] = {0xFE, 0xCA, 0x0D, 0x60};
        send(connection, word, sizeof(word), MSG_NOSIGNAL);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < until && afterAcceptance == 0) {
            ssize_t n = recv(connection, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n > 0) {
                afterAcceptance += static_cast<size_t>(n);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        close(connection);
    });

    auto pump = [](int ms) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            Requests()->ManageRequests(false);
            Events()->DispatchEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    ASSERT_TRUE(Connection()->Init());
    ::testing::internal::CaptureStdout();
    Requests()->PushRequest(LogOnRequest());
    for (int i = 0; i < 400 && !handshakeRead; ++i) {
        pump(10);
    }
    pump(600);  // the gate opens: the batch is tried and refused
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(handshakeRead);
    EXPECT_TRUE(Connection()->IsConnected());
    EXPECT_FALSE(Connection()->IsReady());
    EXPECT_THAT(out, HasSubstr("Parsing 1 requests"));
    EXPECT_EQ(0u, beforeAcceptance.load());

    accept = true;
    for (int i = 0; i < 300 && afterAcceptance == 0; ++i) {
        pump(10);
    }
    peer.join();
    close(listener);
    EXPECT_GT(afterAcceptance.load(), 0u);
    EXPECT_EQ(0u, afterAcceptance.load() % 16);
    Connection()->Shutdown();
    pump(100);
}
