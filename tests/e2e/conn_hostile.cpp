// The connection against a hostile or broken service, and in a game with many open files.
#include "ConnectionFixture.h"

#include <fcntl.h>
#include <sys/resource.h>

using ::testing::HasSubstr;

namespace {

// Keeps `count` files open, so that the sockets opened meanwhile get numbers past them.
class OpenFiles {
public:
    explicit OpenFiles(int count) {
        rlimit limit;
        getrlimit(RLIMIT_NOFILE, &limit);
        if (limit.rlim_cur < static_cast<rlim_t>(count) + 64) {
            limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(count) + 64);
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        for (int i = 0; i < count; ++i) {
            int fd = open("/dev/null", O_RDONLY);
            if (fd < 0) {
                break;
            }
            m_files.push_back(fd);
        }
    }
    ~OpenFiles() {
        for (int fd : m_files) {
            close(fd);
        }
    }
    size_t Count() const { return m_files.size(); }

private:
    std::vector<int> m_files;
};

}  // namespace

TEST_F(ConnectionE2E, SocketNumbersPastTheSelectLimitConnectAndReceive) {
    OpenFiles files(1100);
    ASSERT_EQ(1100u, files.Count());
    Requests()->PushRequest(LogOnRequest());
    ASSERT_TRUE(Pump([] { return !Lines().empty(); }));
    EXPECT_THAT(Lines()[0], HasSubstr(" 0 1 1001 7 42"));
    ASSERT_TRUE(WaitDisconnected());
    EXPECT_EQ(1, service->AcceptedConnections());
}

namespace {

// Feeds the connection one byte of an endless message every 5 ms until it is destroyed.
class Drip {
public:
    Drip(halvaron_service::Service& service, const std::string& session)
        : m_thread([this, &service, session] {
              while (!m_stop && service.SendRaw(session, "d")) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
          }) {}
    ~Drip() {
        m_stop = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Answer handling that runs out of memory on the line "boom".
bool RunOutOfMemoryOnBoom(const std::string& line, bool answered) {
    if (line.find("boom") != std::string::npos) {
        throw std::bad_alloc();
    }
    return RecordLine(line, answered);
}

}  // namespace

TEST_F(ConnectionE2E, AMessageDrippedForLongerThanItsTimeBoundIsDroppedAndTheConnectionEnds) {
    service->LeaveUnanswered(REQUEST_TYPE_DAEMON, DAEMON_REQUEST_AUTHENTICATE);
    Requests()->PushRequest(LogOnRequest());
    ASSERT_TRUE(Pump([this] { return !service->Requests().empty(); }));
    listener.seen.clear();

    ::testing::internal::CaptureStdout();
    {
        Drip drip(*service, peer().SessionNumber());
        // Bytes keep coming well apart from each other, so the message never ends by a gap.
        Pump([] { return false; }, 300);
        EXPECT_TRUE(Connection()->IsReady());
        PlatformTesting::AdvanceClock(10.5);
        EXPECT_TRUE(Pump([] { return !Connection()->IsConnected(); }, 3000));
    }
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("Dropping a message that took more than 10 s\n"));
    ASSERT_TRUE(Pump([this] { return !listener.seen.empty(); }));
    ASSERT_EQ(1u, listener.seen.size());
    EXPECT_EQ("disconnect", listener.seen[0].name);
    EXPECT_FALSE(listener.seen[0].full);
    EXPECT_TRUE(Lines().empty());
}

TEST_F(ConnectionE2E, OutOfMemoryWhileHandlingAMessageDropsItAndEndsOnlyTheConnection) {
    service->LeaveUnanswered(REQUEST_TYPE_DAEMON, DAEMON_REQUEST_AUTHENTICATE, 1);
    Requests()->SetPacketHandler(&RunOutOfMemoryOnBoom);
    Requests()->PushRequest(LogOnRequest());
    ASSERT_TRUE(Pump([this] { return !service->Requests().empty(); }));
    listener.seen.clear();

    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(service->SendLines(peer().SessionNumber(), {"0 5 2", "0 6 boom", "0 7 2"}));
    ASSERT_TRUE(Pump([] { return !Connection()->IsConnected(); }));
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("Out of memory: dropping the message and ending the connection\n"));
    EXPECT_EQ(std::vector<std::string>{"0 5 2"}, Lines());
    ASSERT_TRUE(Pump([this] { return !listener.seen.empty(); }));
    EXPECT_EQ("disconnect", listener.seen[0].name);
    EXPECT_FALSE(listener.seen[0].full);

    // The thread goes on: the log-on, sent again after its time-out, is answered.
    PlatformTesting::AdvanceClock(61.0);
    ASSERT_TRUE(Pump([] { return Lines().size() == 2; }));
    EXPECT_THAT(Lines()[1], HasSubstr(" 0 1 1001 7 42"));
}

TEST_F(ConnectionE2E, RefusedHandshakesBackOffAndAnAcceptedOneStartsAgainWithoutWaiting) {
    PlatformTesting::FreezeClock(true);
    service->RefuseNextHandshakes(1000000);
    // The game does not dispatch events meanwhile.
    auto run = [](int ms) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            Requests()->ManageRequests(false);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    auto handshakes = [this] { return service->Handshakes().size(); };
    // Until the service has seen `count` handshakes and the client has taken the last answer.
    auto waitHandshakes = [&](size_t count, int refusals) {
        return halvaron_service::Service::WaitFor(
            [&] { return handshakes() >= count && peer().Refusals() == refusals; }, 5000);
    };
    Requests()->PushRequest(LogOnRequest());
    PlatformTesting::AdvanceClock(1.1);
    run(50);

    // The second full handshake follows the first refusal at once, then the waits begin.
    ASSERT_TRUE(waitHandshakes(2, 2));
    run(400);
    EXPECT_EQ(2u, handshakes());
    // Each wait lies between half and all of 1 s, 2 s, 4 s, ... up to 30 s.
    const std::vector<double> backOffs = {1.0, 2.0, 4.0, 8.0, 16.0, 30.0, 30.0};
    for (size_t i = 0; i < backOffs.size(); ++i) {
        PlatformTesting::AdvanceClock(backOffs[i] * 0.5 - 0.01);
        run(100);
        const size_t before = handshakes();
        PlatformTesting::AdvanceClock(backOffs[i] * 0.5 + 0.02);
        ASSERT_TRUE(waitHandshakes(i + 3, static_cast<int>(i) + 3)) << i;
        EXPECT_EQ(i + 2, before) << i;
        EXPECT_EQ(i + 3, handshakes()) << i;
    }
    // Nine refusals queued one event of each kind: the first "connected", the later ones
    // marked repaired, and the full "disconnect".
    run(100);
    EXPECT_EQ(3, Events()->GetNumEvents());
    Events()->DispatchEvents();
    ASSERT_EQ(3u, listener.seen.size());
    EXPECT_EQ("connected", listener.seen[0].name);
    EXPECT_FALSE(listener.seen[0].repaired);
    EXPECT_TRUE(listener.seen[1].repaired);
    EXPECT_EQ("disconnect", listener.seen[2].name);
    EXPECT_TRUE(listener.seen[2].full);

    // Accepted after its wait; a later refusal of a repair is followed at once again (after
    // ten refusals in a row the wait would be 15 s at least).
    service->RefuseNextHandshakes(0);
    PlatformTesting::AdvanceClock(30.01);
    ASSERT_TRUE(waitHandshakes(backOffs.size() + 3, 0));
    ASSERT_TRUE(Pump([] { return Connection()->IsReady(); }));
    PlatformTesting::FreezeClock(false);
    ASSERT_TRUE(Pump([] { return !Lines().empty(); }));
    ASSERT_TRUE(WaitDisconnected());
    const size_t accepted = handshakes();
    service->RefuseNextHandshakes(1);
    Requests()->PushRequest(LogOnRequest());
    ASSERT_TRUE(Pump([&] { return handshakes() >= accepted + 2 && Connection()->IsReady(); }));
    auto records = service->Handshakes();
    EXPECT_EQ('1', records[accepted].form);
    EXPECT_FALSE(records[accepted].accepted);
    EXPECT_EQ('0', records[accepted + 1].form);
    EXPECT_TRUE(records[accepted + 1].accepted);
}

// The game's thread sends; the service has stopped reading. Each send returns within the
// connection thread's 20 ms socket wait plus the 200 ms send bound, counted from the call: the
// mutex, held here for 80 ms before every send, does not add to it. The one the socket cannot
// take whole in time ends the connection.
TEST_F(ConnectionE2E, ASendTheServiceDoesNotTakeInTimeEndsTheConnectionWithinTheBound) {
    service->LeaveUnanswered(REQUEST_TYPE_DAEMON, DAEMON_REQUEST_AUTHENTICATE);
    Requests()->PushRequest(LogOnRequest());
    ASSERT_TRUE(Pump([this] { return !service->Requests().empty(); }));
    service->StopReading();
    listener.seen.clear();
    // Should a send never return, closing the service's side frees it (and the test fails on its
    // time).
    std::atomic<bool> finished(false);
    std::thread rescue([&] {
        for (int i = 0; i < 1000 && !finished; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!finished) {
            service->CloseConnections();
        }
    });

    // Incompressible bodies of 256 KiB: a dozen fill the socket buffers, and their compression
    // stays well within the time even in a sanitizer build.
    std::vector<unsigned char> body(1 << 18);
    uint32_t state = 12345;
    double longest = 0.0;
    int sent = 0;
    bool refused = false;
    while (!refused && sent < 64) {
        for (unsigned char& byte : body) {
            state = state * 1664525u + 1013904223u;
            byte = static_cast<unsigned char>(state >> 24);
        }
        CPacket packet(false);
        packet.WriteData(body.data(), static_cast<int>(body.size()));
        ConnectionManagerTestPeer peer(*Connection());
        std::thread holder = peer.HoldMutex(80);
        auto start = std::chrono::steady_clock::now();
        refused = !Connection()->TransmitPacket(&packet);
        holder.join();
        longest = std::max(
            longest,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        sent += refused ? 0 : 1;
    }
    finished = true;
    rescue.join();
    EXPECT_TRUE(refused);
    EXPECT_GE(sent, 1);
    // 220 ms and 30 ms for a loaded machine; a bound counted from the mutex would be past 280 ms.
    EXPECT_LT(longest, 0.25);
    EXPECT_FALSE(Connection()->IsConnected());
    Events()->DispatchEvents();
    ASSERT_EQ(1u, listener.seen.size());
    EXPECT_EQ("disconnect", listener.seen[0].name);
    EXPECT_FALSE(listener.seen[0].full);
}
