// Whole sessions as a game plays them, on Linux and under Wine: the library loaded at run time
// against the local service on 127.0.0.1. Where HALVARON_TEST_SERVER names a running service
// (host:port) and HALVARON_TEST_SERVICE_STATE its state file, as tools/test-windows.sh sets
// them, the tests use it; otherwise, on Linux, they start the service in this process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Portability.h"
#include "halvaron/halvaron.h"

#if !defined(_WIN32)
#include "HalvaronService.h"

// LeakSanitizer: Crypto++ makes a process-wide object on the first RSA encryption and never
// frees it by design; once the library is unloaded nothing points to it any more.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:CryptoPP::PK_DefaultEncryptionFilter\n";
}
#endif

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

template <typename Block>
struct Recorder : CHalvaronCallbackBase {
    void OnCallback(void* data) override { results.push_back(*static_cast<Block*>(data)); }
    std::vector<Block> results;
};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The state file's block of one player: from its "player <key>:" line to the next player.
std::string PlayerState(const std::string& state, const std::string& key) {
    const size_t start = state.find("player " + key + ":");
    if (start == std::string::npos) {
        return std::string();
    }
    const size_t end = state.find("\nplayer ", start + 1);
    return state.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

class GameSession : public ::testing::Test {
protected:
    void SetUp() override {
        m_gameDir = portable::MakeTemporaryDirectory("halvaron-game-");
        ASSERT_FALSE(m_gameDir.empty());
        m_previous = std::filesystem::current_path();
        const char* server = std::getenv("HALVARON_TEST_SERVER");
        const char* state = std::getenv("HALVARON_TEST_SERVICE_STATE");
        if (server && *server && state && *state) {
            m_server = server;
            m_stateFile = state;
        } else {
#if defined(_WIN32)
            GTEST_SKIP() << "HALVARON_TEST_SERVER and HALVARON_TEST_SERVICE_STATE not set";
#else
            m_stateFile = m_gameDir + "-service-state.txt";
            halvaron_service::Options options;
            options.port = 0;
            options.stateFile = m_stateFile;
            options.log = [](const std::string&) {};
            m_service.reset(new halvaron_service::Service(options));
            std::string error;
            ASSERT_TRUE(m_service->Start(&error)) << error;
            m_server = "127.0.0.1:" + std::to_string(m_service->Port());
#endif
        }
        std::ofstream(m_gameDir + "/Halvaron.conf", std::ios::binary) << m_server;

        ASSERT_TRUE(m_library.Load(HALVARON_CLIENT_LIBRARY)) << m_library.Error();
        Init = m_library.Function<bool (*)(const char*)>("HalvaronAPI_Init");
        Shutdown = m_library.Function<void (*)()>("HalvaronAPI_Shutdown");
        RunCallbacks = m_library.Function<bool (*)()>("HalvaronAPI_RunCallbacks");
        auto createInterface = m_library.Function<void* (*)(const char*, int*)>("CreateInterface");
        m_register = m_library.Function<void (*)(CHalvaronCallbackBase*, int)>(
            "HalvaronAPI_RegisterCallback");
        m_unregister = m_library.Function<void (*)(CHalvaronCallbackBase*, int)>(
            "HalvaronAPI_UnregisterCallback");
        ASSERT_TRUE(Init && Shutdown && RunCallbacks && createInterface && m_register &&
                    m_unregister);
        user = static_cast<IHalvaronUser*>(createInterface("HalvaronUser001", nullptr));
        stats = static_cast<IHalvaronUserStats*>(createInterface("HalvaronUserStats001", nullptr));
        ASSERT_TRUE(user && stats);
        for (auto [callback, id] : Callbacks()) {
            m_register(callback, id);
        }
        ASSERT_TRUE(Init(m_gameDir.c_str()));
    }
    void TearDown() override {
        if (m_library.Loaded()) {
            if (!m_shutDown) {
                Shutdown();
            }
            for (auto [callback, id] : Callbacks()) {
                m_unregister(callback, id);
            }
            EXPECT_TRUE(m_library.Unload());
        }
#if !defined(_WIN32)
        if (m_service) {
            m_service->Stop();
        }
#endif
        std::error_code ignored;
        std::filesystem::current_path(m_previous, ignored);
        std::filesystem::remove_all(m_gameDir, ignored);
    }
    std::vector<std::pair<CHalvaronCallbackBase*, int>> Callbacks() {
        return {{&authenticated, CALLBACK_AUTHENTICATE_RESULT},
                {&linked, CALLBACK_LINK_ACCOUNT_RESULT},
                {&received, CALLBACK_USERSTATS_RECEIVED},
                {&stored, CALLBACK_USERSTATS_STORED}};
    }
    // Runs game frames (every 10 ms) until `count` results arrived or 20 s passed.
    template <typename Block>
    bool WaitFor(const Recorder<Block>& recorder, size_t count = 1) {
        const Clock::time_point start = Clock::now();
        while (recorder.results.size() < count) {
            if (SecondsSince(start) > 20.0) {
                return false;
            }
            RunCallbacks();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    void EndSession() {
        Shutdown();
        RunCallbacks();
        m_shutDown = true;
    }
    std::string ServiceState(const std::string& key) const {
        return PlayerState(ReadFile(m_stateFile), key);
    }
    // Unloads the library, which writes its leak report into the game directory.
    std::string UnloadAndReadLeakReport() {
        for (auto [callback, id] : Callbacks()) {
            m_unregister(callback, id);
        }
        EXPECT_TRUE(m_library.Unload());
        return ReadFile(m_gameDir + "/memleaks.log");
    }

    bool (*Init)(const char*) = nullptr;
    void (*Shutdown)() = nullptr;
    bool (*RunCallbacks)() = nullptr;
    IHalvaronUser* user = nullptr;
    IHalvaronUserStats* stats = nullptr;
    Recorder<AuthenticateResult_t> authenticated;
    Recorder<LinkAccountResult_t> linked;
    Recorder<UserStatsReceived_t> received;
    Recorder<UserStatsStored_t> stored;

private:
    portable::DynamicLibrary m_library;
    void (*m_register)(CHalvaronCallbackBase*, int) = nullptr;
    void (*m_unregister)(CHalvaronCallbackBase*, int) = nullptr;
    std::string m_gameDir;
    std::string m_server;
    std::string m_stateFile;
    std::filesystem::path m_previous;
    bool m_shutDown = false;
#if !defined(_WIN32)
    std::unique_ptr<halvaron_service::Service> m_service;
#endif
};

// Log-on, account link, statistics read and stored, final disconnect: every step through the
// encrypted, compressed wire to a service built on another implementation of it.
TEST_F(GameSession, LogOnLinkReadAndStoreStatistics) {
    ASSERT_TRUE(user->LogOn("KEY-UNLINKED"));
    ASSERT_TRUE(WaitFor(authenticated));
    EXPECT_EQ(authenticated.results[0].m_nResult, 1);
    EXPECT_EQ(authenticated.results[0].m_lValue1, 1002);
    EXPECT_EQ(authenticated.results[0].m_lValue2, 3);
    EXPECT_TRUE(user->IsLoggedOn());

    ASSERT_TRUE(user->LinkAccount("demo-account", "demo-password"));
    ASSERT_TRUE(WaitFor(linked));
    EXPECT_EQ(linked.results[0].m_nResult, 1);
    EXPECT_TRUE(user->IsAccountLinked());

    ASSERT_TRUE(stats->RequestCurrentStats());
    ASSERT_TRUE(WaitFor(received));
    EXPECT_TRUE(received.results[0].m_bSuccess);
    int wins = -1;
    ASSERT_TRUE(stats->GetStat("WINS", &wins));
    ASSERT_TRUE(stats->SetStat("WINS", wins + 1));
    ASSERT_TRUE(stats->SetStat("FEET_TRAVELED", 1600.25f));
    ASSERT_TRUE(stats->StoreStats());
    ASSERT_TRUE(WaitFor(stored));
    EXPECT_TRUE(stored.results[0].m_bSuccess);

    const Clock::time_point start = Clock::now();
    EndSession();
    EXPECT_LT(SecondsSince(start), 3.0) << "the final disconnect waits up to 2.5 s";
    const std::string state = ServiceState("KEY-UNLINKED");
    EXPECT_NE(state.find("linked account 42"), std::string::npos) << state;
    EXPECT_NE(state.find("1 WINS type 1 value " + std::to_string(wins + 1) + " "),
              std::string::npos)
        << state;
    EXPECT_NE(state.find("3 FEET_TRAVELED type 2 value 1600.25 "), std::string::npos) << state;

#if HALVARON_TRACKS_MEMORY
    // The one block left is the encoding object Crypto++ keeps for the process, named after
    // the place that made it.
    const std::string report = UnloadAndReadLeakReport();
    std::istringstream lines(report);
    std::vector<std::string> rows;
    for (std::string line; std::getline(lines, line);) {
        if (line.size() > 10 && line.compare(6, 3, " 0x") == 0) {
            rows.push_back(line);
        }
    }
    EXPECT_NE(report.find("\r\n1 memory leak found:\r\n"), std::string::npos) << report;
    ASSERT_EQ(rows.size(), 1u) << report;
    char size[16];
    std::snprintf(size, sizeof(size), " 0x%08X ", static_cast<unsigned>(sizeof(void*)));
    EXPECT_NE(rows[0].find(size), std::string::npos) << rows[0];
    EXPECT_NE(rows[0].find(" new "), std::string::npos) << rows[0];
    EXPECT_NE(rows[0].find(" CryptoUtils.cpp("), std::string::npos) << rows[0];
    EXPECT_NE(rows[0].find(")::MakeOaepEncoding\r"), std::string::npos) << rows[0];
#endif
}

// Two hundred achievements: a long answer, compressed on the wire, arrives whole.
TEST_F(GameSession, TwoHundredAchievementsArriveWhole) {
    ASSERT_TRUE(user->LogOn("KEY-200-ACHIEVEMENTS"));
    ASSERT_TRUE(WaitFor(authenticated));
    ASSERT_TRUE(stats->RequestCurrentStats());
    ASSERT_TRUE(WaitFor(received));
    // The seven statistics every player has, three of them achievements, and the 200.
    ASSERT_EQ(stats->GetNumStats(), 207u);
    ASSERT_EQ(stats->GetNumAchievements(), 203u);
    int reached = 0;
    for (unsigned i = 0; i < stats->GetNumAchievements(); ++i) {
        bool achieved = false;
        EXPECT_TRUE(stats->GetAchievement(stats->GetAchievementName(i), &achieved));
        reached += achieved ? 1 : 0;
    }
    EXPECT_EQ(reached, 100);
    EXPECT_STREQ(stats->GetAchievementName(202), "ACH_GEN_200");
}

// A log-on the service turns down reaches the game with its result and logs nobody on.
TEST_F(GameSession, RefusedLogOn) {
    ASSERT_TRUE(user->LogOn("KEY-BANNED"));
    ASSERT_TRUE(WaitFor(authenticated));
    EXPECT_EQ(authenticated.results[0].m_nResult, 2);
    EXPECT_FALSE(user->IsLoggedOn());
}

}  // namespace
