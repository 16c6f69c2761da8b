// The connection manager and its thread against the local service over loopback, with the
// request manager standing in for the game's side.
#include "ConnectionFixture.h"

using ::testing::HasSubstr;

// Follows one log-on from the handshake to the idle disconnect and compares what the service
// decoded with the session data the manager holds. The recorded lines live in a process-wide list
// that the fixture does not clear, so the tests that read Lines()[0] or exact counts rely on
// starting with an empty list.
TEST_F(ConnectionE2E, FullHandshakeCarriesTheKeysAndSessionNumberThenTheBatchFollowsAcceptance) {
    Requests()->PushRequest(LogOnRequest());
    ASSERT_TRUE(Pump([] { return !Lines().empty(); }));
    ASSERT_TRUE(WaitDisconnected());

    auto handshakes = service->Handshakes();
    ASSERT_EQ(1u, handshakes.size());
    const auto& handshake = handshakes[0];
    EXPECT_EQ(512u, handshake.hexLength);
    // One form character, 64 for the key and IV of 32 bytes each, and the session number from
    // offset 65: 1 + 64 + 5 = 70.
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

    // Pump dispatches before it tests its condition, so events queued by then were delivered even
    // if both messages had already arrived.
    ASSERT_EQ(2u, listener.seen.size());
    EXPECT_EQ("connected", listener.seen[0].name);
    EXPECT_FALSE(listener.seen[0].repaired);
    EXPECT_EQ("disconnect", listener.seen[1].name);
    EXPECT_FALSE(listener.seen[1].full);
}

// The log-on is pushed once, yet its answer arrives: the request has to survive the refused
// session and go out on the next one.
TEST_F(ConnectionE2E, RefusalEndsTheSessionAndAFullHandshakeFollowsMarkedRepaired) {
    service->RefuseNextHandshakes(1);
    Requests()->PushRequest(LogOnRequest());
    ASSERT_TRUE(Pump([] { return !Lines().empty(); }));

    auto handshakes = service->Handshakes();
    ASSERT_EQ(2u, handshakes.size());
    EXPECT_FALSE(handshakes[0].accepted);
    EXPECT_EQ('0', handshakes[1].form);
    EXPECT_TRUE(handshakes[1].accepted);
    // A full handshake after a refusal makes a new key but keeps the session number.
    EXPECT_NE(0, std::memcmp(handshakes[0].key, handshakes[1].key, 32));
    EXPECT_EQ(handshakes[0].sessionNumber, handshakes[1].sessionNumber);

    // Events of one dispatch come by priority, so only their content is checked here.
    ASSERT_TRUE(Pump([this] { return listener.seen.size() >= 3; }));
    int connected = 0;
    int repaired = 0;
    int full = 0;
    for (const Seen& seen : listener.seen) {
        // A comparison adds 0 or 1, so the sums count events. Two connected events for one
        // accepted handshake show that the event does not wait for the service's acceptance.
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
    // An idle disconnect leaves the key in place, which lets the next handshake be a repair; it is
    // saved here to compare later.
    const std::vector<unsigned char> firstKey = peer().Key();

    Requests()->PushRequest(LogOnRequest());
    ASSERT_TRUE(Pump([] { return Lines().size() == 2; }));
    ASSERT_TRUE(WaitDisconnected());
    auto handshakes = service->Handshakes();
    ASSERT_EQ(2u, handshakes.size());
    EXPECT_EQ('1', handshakes[1].form);
    // The repair form is the digit and the session number alone, six characters; no key travels,
    // so both sides go on with the first one.
    EXPECT_EQ("1" + peer().SessionNumber(), handshakes[1].text);
    EXPECT_TRUE(handshakes[1].accepted);
    EXPECT_EQ(firstKey, peer().Key());
    int connectedEvents = 0;
    for (const Seen& seen : listener.seen) {
        connectedEvents += seen.name == "connected";
    }
    // The repaired connection raises no connected event, so the single one is from the first
    // handshake.
    EXPECT_EQ(1, connectedEvents);

    // Moves the library's clock instead of sleeping; 21 s lies just past the twenty seconds in
    // which a repair is possible, so a new key is due.
    PlatformTesting::AdvanceClock(21.0);
    Requests()->PushRequest(LogOnRequest());
    ASSERT_TRUE(Pump([] { return Lines().size() >= 3; }));
    handshakes = service->Handshakes();
    ASSERT_EQ(3u, handshakes.size());
    EXPECT_EQ('0', handshakes[2].form);
    EXPECT_TRUE(handshakes[2].accepted);
    EXPECT_NE(firstKey, peer().Key());
}

// The reader takes a pause in the bytes as the end of a message. A 3 ms gap is too short for that
// and the answer arrives whole; an 80 ms gap cuts it in two.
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
    // The first connection left two request lines, the log-on and the one sent before the idle
    // disconnect, so the third is this log-on. The 600 ms afterwards leave time for both pieces,
    // 80 ms apart, to be read and dropped.
    ASSERT_TRUE(Pump([this] { return service->Requests().size() >= 3; }));
    Pump([] { return false; }, 600);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(1u, Lines().size());
    size_t drops = 0;
    // Crypto++ names this filter in the text of its decryption errors, so each dropped piece shows
    // up in the output once.
    for (size_t at = out.find("StreamTransformationFilter"); at != std::string::npos;
         at = out.find("StreamTransformationFilter", at + 1)) {
        ++drops;
    }
    EXPECT_EQ(2u, drops) << out;
    EXPECT_TRUE(Connection()->IsReady());
}

// The service's own answer is suppressed, so the one recorded line can be no other than the one
// sent by hand just before the close.
TEST_F(ConnectionE2E, AnswerSentRightBeforeTheServiceClosesIsStillHandedOn) {
    service->LeaveUnanswered(REQUEST_TYPE_DAEMON, DAEMON_REQUEST_AUTHENTICATE);
    Requests()->PushRequest(LogOnRequest());
    ASSERT_TRUE(Pump([] { return Connection()->IsReady(); }));
    ASSERT_TRUE(Pump([this] { return !service->Requests().empty(); }));
    listener.seen.clear();

    ASSERT_TRUE(service->SendLines(peer().SessionNumber(), {"0 77 2"}, true));
    ASSERT_TRUE(Pump([] { return !Connection()->IsConnected(); }));
    // Nothing is pumped between the end of the connection and this count: the line has to be
    // handed on before the connection is seen as gone.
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

    // Body length and size on the wire. One header byte and at least one padding byte are added,
    // rounded up to blocks of 16: 14 + 1 + 1 is exactly 16, while 15 + 1 + 1 = 17 needs a second
    // block, 32.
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

    PlatformTesting::FreezeClock(true);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(Connection()->Init());
    Connection()->RequestConnection();
    // A turn is three refused tries 33 ms apart; the second turn follows the first at once, the
    // third the back-off of at most 1 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    PlatformTesting::AdvanceClock(1.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_FALSE(Connection()->IsConnected());
    std::string out = ::testing::internal::GetCapturedStdout();
    PlatformTesting::FreezeClock(false);
    const std::string line = "Trying to connect to " + server + "\n";
    size_t turns = 0;
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) {
        ++turns;
    }
    EXPECT_EQ(turns, 3u) << out;
    EXPECT_EQ(CONNECTION_STATE_CONNECTING, ConnectionManagerTestPeer(*Connection()).State());
}

TEST_F(ConnectionE2E, ShutdownEndsTheConnectionFullyAndStopsTheThread) {
    service->LeaveUnanswered(REQUEST_TYPE_DAEMON, DAEMON_REQUEST_AUTHENTICATE);
    Requests()->PushRequest(LogOnRequest());
    ASSERT_TRUE(Pump([this] { return !service->Requests().empty(); }));
    listener.seen.clear();

    Connection()->Shutdown();
    // Checked without pumping: the connection is down and the key wiped by the time Shutdown
    // returns. The thread itself may need a little longer, hence the wait for InRun below.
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
            // Asks for no more than the rest of the 512 handshake characters, so that anything
            // sent too early stays in the socket for the count below.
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
    // Between the two states: the connection stands and the handshake is sent, but packets are not
    // let through before the accepted word.
    EXPECT_FALSE(Connection()->IsReady());
    // Shows that the request manager did try to send, so the zero below means held back and not
    // idle.
    EXPECT_THAT(out, HasSubstr("Parsing 1 requests"));
    EXPECT_EQ(0u, beforeAcceptance.load());

    accept = true;
    // No new request is pushed: the refused batch has to go out by itself once the word arrives.
    for (int i = 0; i < 300 && afterAcceptance == 0; ++i) {
        pump(10);
    }
    peer.join();
    close(listener);
    EXPECT_GT(afterAcceptance.load(), 0u);
    // Encrypted data comes in whole AES blocks, so the count is a multiple of 16.
    EXPECT_EQ(0u, afterAcceptance.load() % 16);
    Connection()->Shutdown();
    pump(100);
}

namespace {

// Random hexadecimal text: about half of it stays after compression.
std::string HexNoise(size_t size) {
    std::string text(size, '0');
    uint32_t state = 777;
    for (char& c : text) {
        state = state * 1664525u + 1013904223u;
        c = "0123456789ABCDEF"[state >> 28];
    }
    return text;
}

}  // namespace

// A service that reads 1 MiB/s gets a message many times the socket buffers whole, on the one
// connection, and its answer follows; no call of the game's loop waits past its bound meanwhile.
TEST_F(ConnectionE2E, AServiceThatReadsSlowlyButSteadilyGetsALargeMessageWholeAndAnswersIt) {
    service->LeaveUnanswered(REQUEST_TYPE_DAEMON, DAEMON_REQUEST_AUTHENTICATE);
    Requests()->PushRequest(LogOnRequest());
    ASSERT_TRUE(Pump([this] { return !service->Requests().empty(); }));
    service->ReadSlowly(1 << 20);
    const int buffer = 32 << 10;
    setsockopt(peer().Socket(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));

    CHalvaronDaemonRequest* large = new CHalvaronDaemonRequest(DAEMON_REQUEST_KEEPALIVE);
    large->AddArgument(HexNoise(3 << 19));
    const std::string id = large->GetText().substr(2, large->GetText().find(' ', 2) - 2);
    Requests()->PushRequest(large);
    // The batch goes when its gate opens.
    PlatformTesting::AdvanceClock(61.0);
    double longest = 0.0;
    bool answered = false;
    ::testing::internal::CaptureStdout();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!answered && std::chrono::steady_clock::now() < until) {
        const auto start = std::chrono::steady_clock::now();
        Requests()->ManageRequests(false);
        longest = std::max(
            longest,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        Events()->DispatchEvents();
        answered = !Lines().empty() && Lines().back().find("0 " + id + " 2") == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string log;
    for (const std::string& line : service->LogLines()) {
        log += line.substr(0, 200) + "\n";
    }
    ASSERT_TRUE(answered) << log;
    // The transmission's 220 ms and the batch's own making and printing of 1.5 MB of text
    // (longer in a sanitizer build); the message itself takes 0.8 s to arrive, and longer there.
    EXPECT_LT(longest, 1.0);

    // Whole, in one message, on the one connection; the idle disconnect follows the answer.
    auto messages = service->Messages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_GT(messages[1].wireSize, 800u << 10);
    EXPECT_NE(std::string::npos, messages[1].body.find(" 2 \"" + HexNoise(3 << 19) + "\"\n"));
    EXPECT_EQ(1, service->AcceptedConnections());
}

namespace {

std::atomic<size_t> g_handled{0};

bool CountLine(const std::string&, bool) {
    ++g_handled;
    return true;
}

}  // namespace

// The connection thread holds the lock while it handles a message of two million lines; the
// game's transmission and idle disconnect wait for it no longer than their bound, and the
// transmission counts as not sent.
TEST_F(ConnectionE2E, WhileALongMessageIsHandledTheGamesCallsKeepTheirBound) {
    service->LeaveUnanswered(REQUEST_TYPE_DAEMON, DAEMON_REQUEST_AUTHENTICATE);
    Requests()->PushRequest(LogOnRequest());
    // Past any gate an earlier case of this program left.
    PlatformTesting::AdvanceClock(61.0);
    ASSERT_TRUE(Pump([this] { return !service->Requests().empty(); }));
    Requests()->SetPacketHandler(&CountLine);
    g_handled = 0;

    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(service->SendRepeatedLine(peer().SessionNumber(), "2 1 0 1", 2000000));
    ASSERT_TRUE(halvaron_service::Service::WaitFor([] { return g_handled > 1000; }, 10000));
    CPacket packet(false);
    packet.WriteString("0 1 2 \"0\"");
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Connection()->TransmitPacket(&packet));
    const double transmitted =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    start = std::chrono::steady_clock::now();
    Connection()->Disconnect(false);
    const double disconnected =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const size_t handledMeanwhile = g_handled;
    ASSERT_TRUE(halvaron_service::Service::WaitFor([] { return g_handled == 2000000; }, 60000));
    std::string out = ::testing::internal::GetCapturedStdout();

    // 220 ms and 30 ms for a loaded machine.
    EXPECT_LT(transmitted, 0.25);
    EXPECT_LT(disconnected, 0.25);
    // The lines were still being handled when both calls had returned.
    EXPECT_LT(handledMeanwhile, 2000000u);
    EXPECT_TRUE(Connection()->IsReady());
    Requests()->SetPacketHandler(&RecordLine);
}
