// Game sessions through the shared library against the local service, one per process.
#include <sys/socket.h>

#include <netinet/in.h>

#include "ClientHarness.h"

// LeakSanitizer: Crypto++ makes a process-wide object on the first RSA encryption and never
// frees it by design; once the library is unloaded nothing points to it any more. Code outside
// the library, seen only by the test that unloads it.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:CryptoPP::PK_DefaultEncryptionFilter\n";
}

namespace {

using e2e::ClientTest;
using e2e::Clock;
using e2e::Seconds;

// The road of one request: StoreStats from cold to callback 302, and the service holds it.
TEST_F(ClientTest, StoreReachesTheServiceAndComesBackAsCallback302) {
    Start();
    LogOn("KEY-LINKED");
    FetchStats();
    ASSERT_TRUE(WaitIdle());
    ASSERT_TRUE(stats->SetStat("WINS", 13));
    ASSERT_TRUE(stats->SetStat("FEET_TRAVELED", 1600.25f));
    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(stats->StoreStats());
    ASSERT_TRUE(RunUntil([&] { return !stored.results.empty(); }));
    const double elapsed = Seconds(start);
    EXPECT_TRUE(stored.results[0].m_bSuccess);
    // One second of gate, then connect, handshake and answer on loopback.
    EXPECT_GT(elapsed, 0.9);
    EXPECT_LT(elapsed, 3.0);
    const halvaron_service::Player player = Player("KEY-LINKED");
    EXPECT_EQ(ServiceValue(player, "WINS"), 13.0f);
    EXPECT_EQ(ServiceValue(player, "FEET_TRAVELED"), 1600.25f);
    ASSERT_EQ(player.storeTexts.size(), 1u);
    EXPECT_EQ(player.storeTexts[0], "1,13;3,1600.25;");
    // No answer awaited any more: the connection is given up.
    EXPECT_TRUE(WaitIdle());
}

// A request made while another's answer is awaited: it goes out 1 s after the call, on the
// open connection, not with the keep-alive after the idle disconnect.
TEST_F(ClientTest, RequestDuringAStoresRoundTripComesBackAfterASecondAndTheAnswerTime) {
    Start();
    LogOn("KEY-LINKED");
    FetchStats();
    ASSERT_TRUE(WaitIdle());
    const double answerDelay = 1.5;
    m_service->SetAnswerDelay(static_cast<int>(answerDelay * 1000));
    ASSERT_TRUE(stats->SetStat("WINS", 14));
    ASSERT_TRUE(stats->StoreStats());
    RunFor(1.4);
    ASSERT_TRUE(stored.results.empty()) << "the store's answer is still awaited";
    const size_t before = received.results.size();
    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(stats->RequestCurrentStats());
    ASSERT_TRUE(RunUntil([&] { return received.results.size() > before; }));
    const double elapsed = Seconds(start);
    RecordProperty("seconds_to_callback_301", std::to_string(elapsed));
    std::cout << "Callback 301 came " << elapsed << " s after the call" << std::endl;
    EXPECT_GT(elapsed, 1.0 + answerDelay - 0.1);
    EXPECT_LT(elapsed, 1.0 + answerDelay + 1.0);
    ASSERT_EQ(stored.results.size(), 1u);
    EXPECT_TRUE(stored.results[0].m_bSuccess);
}

struct LogOnCase {
    const char* key;
    int result;
    int value1;
    int value2;
    bool loggedOn;
    bool linked;
};

void PrintTo(const LogOnCase& c, std::ostream* out) {
    *out << c.key;
}

class LogOnTest : public ClientTest, public ::testing::WithParamInterface<LogOnCase> {};

// Each case in its own process: LogOn is accepted once per load of the library.
TEST_P(LogOnTest, ResultAndFlags) {
    const LogOnCase& c = GetParam();
    Start();
    LogOn(c.key);
    ASSERT_EQ(authenticated.results.size(), 1u);
    EXPECT_EQ(authenticated.results[0].m_nResult, c.result);
    EXPECT_EQ(authenticated.results[0].m_lValue1, c.value1);
    EXPECT_EQ(authenticated.results[0].m_lValue2, c.value2);
    EXPECT_EQ(user->IsLoggedOn(), c.loggedOn);
    EXPECT_EQ(user->IsAccountLinked(), c.linked);
}

INSTANTIATE_TEST_SUITE_P(Players, LogOnTest,
                         ::testing::Values(LogOnCase{"KEY-LINKED", 1, 1001, 7, true, true},
                                           LogOnCase{"KEY-UNLINKED", 1, 1002, 3, true, false},
                                           LogOnCase{"KEY-BANNED", 2, 1006, 0, false, false},
                                           LogOnCase{"KEY-NOBODY", 0, 0, 0, false, false}),
                         [](const ::testing::TestParamInfo<LogOnCase>& info) {
                             std::string name = info.param.key;
                             for (char& c : name) {
                                 c = c == '-' ? '_' : c;
                             }
                             return name;
                         });

TEST_F(ClientTest, SecondLogOnIsRefused) {
    Start();
    LogOn("KEY-LINKED");
    EXPECT_FALSE(user->LogOn("KEY-LINKED"));
    EXPECT_FALSE(user->LogOn("KEY-UNLINKED"));
    RunFor(2.0);
    EXPECT_EQ(Received("0", "0").size(), 1u);
    EXPECT_EQ(authenticated.results.size(), 1u);
}

TEST_F(ClientTest, LinkAccount) {
    Start();
    EXPECT_FALSE(user->LinkAccount("demo-account", "demo-password"));
    LogOn("KEY-UNLINKED");
    ASSERT_FALSE(user->IsAccountLinked());
    ASSERT_TRUE(user->LinkAccount("demo-account", "wrong password"));
    ASSERT_TRUE(RunUntil([&] { return linked.results.size() == 1; }));
    EXPECT_EQ(linked.results[0].m_nResult, 0);
    EXPECT_FALSE(user->IsAccountLinked());
    ASSERT_TRUE(user->LinkAccount("demo-account", "demo-password"));
    ASSERT_TRUE(RunUntil([&] { return linked.results.size() == 2; }));
    EXPECT_EQ(linked.results[1].m_nResult, 1);
    EXPECT_TRUE(user->IsAccountLinked());
    EXPECT_EQ(Player("KEY-UNLINKED").linkedAccount, 42);
}

// The in-game name causes no connection of its own; it goes out with the next batch.
TEST_F(ClientTest, InGameNameGoesOutWithTheNextBatch) {
    Start();
    LogOn("KEY-LINKED");
    ASSERT_TRUE(WaitIdle());
    const size_t messages = m_service->Messages().size();
    ASSERT_TRUE(user->SetIngameName("Captain"));
    RunFor(2.5);
    EXPECT_EQ(m_service->Messages().size(), messages);
    EXPECT_TRUE(Received("2", "1").empty());
    FetchStats();
    const auto names = Received("2", "1");
    ASSERT_EQ(names.size(), 1u);
    // In the same message as the statistics request.
    const auto requests = Received("1", "0");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(names[0].connection, requests[0].connection);
    const halvaron_service::Player player = Player("KEY-LINKED");
    ASSERT_EQ(player.ingameNames.size(), 1u);
    EXPECT_EQ(player.ingameNames[0], "Captain");
}

// A name chosen by the player reaches the service as the one text it is, in one request.
TEST_F(ClientTest, NameWithQuoteAndLineFeedArrivesIntact) {
    Start();
    LogOn("KEY-LINKED");
    const std::string name = "Bob \"the\"\n1 7 1 \"1,99999;\" \\n\\";
    ASSERT_TRUE(user->SetIngameName(name.c_str()));
    FetchStats();
    const halvaron_service::Player player = Player("KEY-LINKED");
    ASSERT_EQ(player.ingameNames.size(), 1u);
    EXPECT_EQ(player.ingameNames[0], name);
    EXPECT_EQ(Received("2", "1").size(), 1u);
    EXPECT_TRUE(Received("1", "1").empty());
    EXPECT_TRUE(player.storeTexts.empty());
}

TEST_F(ClientTest, StatisticsAchievementsAndStore) {
    Start();
    LogOn("KEY-LINKED");
    FetchStats();
    EXPECT_TRUE(received.results[0].m_bSuccess);
    ASSERT_EQ(stats->GetNumStats(), 7u);
    EXPECT_STREQ(stats->GetStatName(0), "WINS");
    EXPECT_EQ(stats->GetStatType("AVERAGE_SPEED"), STAT_TYPE_AVERAGE_RATE);
    int wins = 0;
    EXPECT_TRUE(stats->GetStat("WINS", &wins));
    EXPECT_EQ(wins, 12);
    float feet = 0.0f;
    EXPECT_TRUE(stats->GetStat("FEET_TRAVELED", &feet));
    EXPECT_FLOAT_EQ(feet, 1500.5f);
    ASSERT_EQ(stats->GetNumAchievements(), 3u);
    EXPECT_STREQ(stats->GetAchievementName(0), "ACH_WIN_ONE_GAME");
    bool achieved = false;
    EXPECT_TRUE(stats->GetAchievement("ACH_WIN_ONE_GAME", &achieved));
    EXPECT_TRUE(achieved);
    EXPECT_TRUE(stats->GetAchievement("ACH_WIN_100_GAMES", &achieved));
    EXPECT_FALSE(achieved);

    ASSERT_TRUE(stats->SetStat("ACH_WIN_100_GAMES_STAT", 150));
    EXPECT_TRUE(stats->GetAchievement("ACH_WIN_100_GAMES", &achieved));
    EXPECT_TRUE(achieved);
    ASSERT_TRUE(stats->UpdateAverageRateStat("AVERAGE_SPEED", 30, 2.0));  // (4.25 + 15) / 2
    ASSERT_TRUE(stats->StoreStats());
    ASSERT_TRUE(RunUntil([&] { return stored.results.size() == 1; }));
    EXPECT_TRUE(stored.results[0].m_bSuccess);
    halvaron_service::Player player = Player("KEY-LINKED");
    EXPECT_EQ(ServiceValue(player, "ACH_WIN_100_GAMES_STAT"), 100.0f);
    EXPECT_EQ(ServiceValue(player, "AVERAGE_SPEED"), 9.625f);

    // Read back from the service.
    FetchStats();
    EXPECT_TRUE(stats->GetAchievement("ACH_WIN_100_GAMES", &achieved));
    EXPECT_TRUE(achieved);
    float speed = 0.0f;
    EXPECT_TRUE(stats->GetStat("AVERAGE_SPEED", &speed));
    EXPECT_FLOAT_EQ(speed, 9.625f);
    // Nothing changed since: nothing to send, no callback.
    EXPECT_TRUE(stats->StoreStats());
    RunFor(1.5);
    EXPECT_EQ(stored.results.size(), 1u);
}

TEST_F(ClientTest, TwoHundredAchievementsArriveWhole) {
    Start();
    LogOn("KEY-200-ACHIEVEMENTS");
    FetchStats();
    // The seven statistics every player has, three of them achievements, and the 200.
    ASSERT_EQ(stats->GetNumStats(), 207u);
    ASSERT_EQ(stats->GetNumAchievements(), 203u);
    std::vector<std::string> generated;
    int reached = 0;
    for (unsigned i = 0; i < stats->GetNumAchievements(); ++i) {
        const std::string name = stats->GetAchievementName(i);
        if (name.rfind("ACH_GEN_", 0) != 0) {
            continue;
        }
        generated.push_back(name);
        bool achieved = false;
        EXPECT_TRUE(stats->GetAchievement(name.c_str(), &achieved));
        reached += achieved ? 1 : 0;
    }
    ASSERT_EQ(generated.size(), 200u);
    EXPECT_EQ(generated.front(), "ACH_GEN_001");
    EXPECT_EQ(generated.back(), "ACH_GEN_200");
    EXPECT_EQ(reached, 100);
}

// The service refuses to repair the session: after the full handshake that follows, the
// library logs the player on again with the stored key.
TEST_F(ClientTest, LogsOnAgainAfterARefusedRepair) {
    Start();
    LogOn("KEY-LINKED");
    ASSERT_TRUE(WaitIdle());
    m_service->RefuseNextHandshakes(1);
    ASSERT_TRUE(stats->RequestCurrentStats());
    ASSERT_TRUE(RunUntil([&] { return authenticated.results.size() == 2; }));
    EXPECT_EQ(authenticated.results[1].m_nResult, 1);
    EXPECT_TRUE(RunUntil([&] { return user->IsLoggedOn(); }));
    const auto handshakes = m_service->Handshakes();
    ASSERT_GE(handshakes.size(), 3u);
    EXPECT_EQ(handshakes[1].form, '1');
    EXPECT_FALSE(handshakes[1].accepted);
    EXPECT_EQ(handshakes[2].form, '0');
    EXPECT_TRUE(handshakes[2].accepted);
    EXPECT_EQ(Received("0", "0").size(), 2u);
    // The statistics are there once the player is known again.
    if (received.results.empty() || stats->GetNumStats() == 0) {
        FetchStats();
    }
    EXPECT_EQ(stats->GetNumStats(), 7u);
}

// The service is unreachable for the first 30 s: the log-on result arrives once, afterwards,
// within the wait of the failed connects' back-off (at most 30 s).
TEST_F(ClientTest, LogOnThroughA30SecondOutage) {
    halvaron_service::Options options;
    options.listenDelayMs = 30000;
    Start(options);
    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(user->LogOn("KEY-LINKED"));
    ASSERT_TRUE(RunUntil([&] { return !authenticated.results.empty(); }, 90.0));
    EXPECT_GT(Seconds(start), 29.0);
    EXPECT_EQ(authenticated.results[0].m_nResult, 1);
    EXPECT_TRUE(user->IsLoggedOn());
    // Not sent again and again: one more half-minute shows no second result.
    RunFor(30.0);
    EXPECT_EQ(authenticated.results.size(), 1u);
}

TEST_F(ClientTest, ShutdownSendsTheFinalDisconnect) {
    Start();
    LogOn("KEY-LINKED");
    ASSERT_TRUE(WaitIdle());
    const Clock::time_point start = Clock::now();
    Shutdown();
    EXPECT_LT(Seconds(start), 2.5);
    const auto finals = Received("0", "3");
    bool sentFinal = false;
    for (const auto& request : finals) {
        sentFinal = sentFinal || (request.tokens.size() == 4 && request.tokens[3] == "1");
    }
    EXPECT_TRUE(sentFinal);
}

// A store just before the shutdown goes out with the final disconnect; its answer is still
// handled: the result is posted for the last frame, and the connection is left as idle.
TEST_F(ClientTest, StoreJustBeforeShutdownIsAnsweredAndEndsAsIdle) {
    Start();
    LogOn("KEY-LINKED");
    FetchStats();
    ASSERT_TRUE(WaitIdle());
    ASSERT_TRUE(stats->SetStat("WINS", 31));
    ASSERT_TRUE(stats->StoreStats());
    Shutdown();
    ASSERT_EQ(stored.results.size(), 1u);
    EXPECT_TRUE(stored.results[0].m_bSuccess);
    const std::vector<halvaron_service::RequestRecord> requests = m_service->Requests();
    size_t store = requests.size();
    bool idleAfterStore = false;
    for (size_t i = 0; i < requests.size(); ++i) {
        const std::vector<std::string>& tokens = requests[i].tokens;
        if (tokens.size() >= 3 && tokens[0] == "1" && tokens[2] == "1") {
            store = i;
        }
        idleAfterStore = idleAfterStore || (i > store && tokens.size() == 4 && tokens[0] == "0" &&
                                            tokens[2] == "3" && tokens[3] == "0");
    }
    ASSERT_LT(store, requests.size());
    EXPECT_TRUE(idleAfterStore);
}

// After the shutdown nothing is queued, sent or started again; the game is told so.
class AfterShutdownTest : public ClientTest {
protected:
    // Once what the shutdown sent has arrived and its connection is closed: the service's
    // records start afresh; the connections it has accepted so far.
    int AfterShutdownSettled() {
        EXPECT_TRUE(halvaron_service::Service::WaitFor(
            [&] { return m_service->OpenConnections() == 0; }, 5000));
        m_service->ClearRecords();
        return m_service->AcceptedConnections();
    }
    // `out`: the library's progress lines since the shutdown settled.
    void ExpectNothingQueuedOrSent(const std::string& out, int connections) {
        EXPECT_EQ(out.find("Adding request"), std::string::npos) << out;
        EXPECT_EQ(out.find("Parsing "), std::string::npos) << out;
        EXPECT_EQ(out.find("Trying to connect"), std::string::npos) << out;
        EXPECT_EQ(out.find("Sending deco packet"), std::string::npos) << out;
        EXPECT_EQ(m_service->AcceptedConnections(), connections);
        EXPECT_TRUE(m_service->Messages().empty());
    }
};

TEST_F(AfterShutdownTest, OperationsThatQueueReturnFalseAndInitRefuses) {
    Start();
    LogOn("KEY-UNLINKED");
    FetchStats();
    ASSERT_TRUE(WaitIdle());
    ASSERT_TRUE(stats->SetStat("WINS", 21));
    m_library.Shutdown();
    m_shutDown = true;
    const int connections = AfterShutdownSettled();
    ::testing::internal::CaptureStdout();
    // The full disconnect is not yet dispatched: the player still counts as logged on.
    const bool loggedOn = user->IsLoggedOn();
    EXPECT_FALSE(user->LinkAccount("demo-account", "demo-password"));
    EXPECT_FALSE(user->SetIngameName("Zed"));
    EXPECT_FALSE(stats->RequestCurrentStats());
    EXPECT_FALSE(stats->StoreStats());
    EXPECT_FALSE(m_library.Init(m_gameDir.c_str()));
    RunFor(1.5);
    ExpectNothingQueuedOrSent(::testing::internal::GetCapturedStdout(), connections);
    EXPECT_TRUE(loggedOn);
    EXPECT_TRUE(stored.results.empty());
    EXPECT_TRUE(linked.results.empty());
}

TEST_F(AfterShutdownTest, LogOnReturnsFalse) {
    Start();
    Shutdown();
    const int connections = AfterShutdownSettled();
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(user->LogOn("KEY-LINKED"));
    EXPECT_FALSE(m_library.Init(m_gameDir.c_str()));
    RunFor(1.5);
    ExpectNothingQueuedOrSent(::testing::internal::GetCapturedStdout(), connections);
    EXPECT_TRUE(authenticated.results.empty());
}

// Answers that repeat one already given, or answer nothing this load sent, give no result.
TEST_F(ClientTest, RepeatedAndStrayAnswersGiveNoResult) {
    Start();
    LogOn("KEY-LINKED");
    m_service->LeaveUnanswered(1, 0, 1);  // keeps the connection open for the lines below
    ASSERT_TRUE(stats->RequestCurrentStats());
    ASSERT_TRUE(RunUntil([&] { return Received("1", "0").size() == 1; }));
    const halvaron_service::RequestRecord logOn = Received("0", "0").at(0);
    const halvaron_service::RequestRecord current = Received("1", "0").at(0);
    ASSERT_TRUE(m_service->SendLines(current.sessionNumber, {"0 " + logOn.tokens[1] + " 0 1 5 6 -1",
                                                             "1 4242 1 1", "2 4243 0 1"}));
    RunFor(0.5);
    EXPECT_EQ(authenticated.results.size(), 1u);
    EXPECT_TRUE(stored.results.empty());
    EXPECT_TRUE(linked.results.empty());
    EXPECT_TRUE(user->IsAccountLinked()) << "the stray log-on answer changed nothing";

    const std::string list = "1 " + current.tokens[1] + " 2 \"1,WINS,0,1,3;\"";
    ASSERT_TRUE(m_service->SendLines(current.sessionNumber, {list, list}));
    ASSERT_TRUE(RunUntil([&] { return !received.results.empty(); }));
    RunFor(0.5);
    EXPECT_EQ(received.results.size(), 1u);
    EXPECT_EQ(stats->GetNumStats(), 1u);
}

TEST_F(ClientTest, ShutdownGivesUpOnAnUnreachableServiceAfterAboutTwoAndAHalfSeconds) {
    // A loopback port that nobody listens on.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    StartLibrary("127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
    const Clock::time_point start = Clock::now();
    Shutdown();
    const double elapsed = Seconds(start);
    EXPECT_GT(elapsed, 2.2);
    EXPECT_LT(elapsed, 4.0);
}

// A directory that cannot be entered, or none, leaves the working directory as it was: the
// logs and "Halvaron.conf" are taken from there.
class InitDirectoryTest : public ClientTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(InitDirectoryTest, KeepsTheWorkingDirectory) {
    char pattern[] = "/tmp/halvaron-e2e-cwd-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string previous = pattern;
    ASSERT_EQ(chdir(previous.c_str()), 0);
    const char* directory = GetParam();
    halvaron_service::Options options;
    options.port = 0;
    options.log = [](const std::string&) {};
    m_service.reset(new halvaron_service::Service(options));
    ASSERT_TRUE(m_service->Start());
    std::ofstream(previous + "/Halvaron.conf") << "127.0.0.1:" << m_service->Port();
    // The game directory's own file names a port nobody listens on.
    StartLibrary("127.0.0.1:1", &directory);
    EXPECT_TRUE(std::filesystem::exists(previous + "/halvaronClientErrorlog.txt"));
    EXPECT_FALSE(std::filesystem::exists(m_gameDir + "/halvaronClientErrorlog.txt"));
    LogOn("KEY-LINKED");
    EXPECT_EQ(authenticated.results[0].m_nResult, 1);
    Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(previous, ignored);
}

INSTANTIATE_TEST_SUITE_P(Directories, InitDirectoryTest,
                         ::testing::Values("/nonexistent/halvaron-game", nullptr),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param ? "Missing" : "Null");
                         });

// Unloading without HalvaronAPI_Shutdown stops the connection thread and writes the leak report.
TEST_F(ClientTest, UnloadWithoutShutdown) {
    Start();
    LogOn("KEY-LINKED");
    ASSERT_TRUE(stats->RequestCurrentStats());
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(dlclose(m_library.handle), 0);
    m_unloaded = true;
    EXPECT_LT(Seconds(start), 2.0);
    EXPECT_TRUE(std::filesystem::exists(m_gameDir + "/memleaks.log"));
}

}  // namespace
