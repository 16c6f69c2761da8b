// Soak: many store cycles (change values, StoreStats, callback 302) against the local service
// while its fault knobs act (refused handshakes, delayed and split answers, closes after an
// answer, pauses). At the end every store is acknowledged exactly once, the service holds the
// last values, and the leak report written at unload holds nothing that grows with the cycles.
//
// HALVARON_SOAK_CYCLES sets the number of cycles (default 200, the short form run by ctest);
// the full run is 2,000 or more:
//     HALVARON_SOAK_CYCLES=2000 build/tests/test_soak
// (run directly: ctest's 300 s bound for end-to-end tests is too short for it).
// Each store request waits for the request manager's gate (1 s after an urgent request pushed
// without a connection), so the cycles go in groups: the stores of a group are queued within
// one frame and leave in one batch, each with its own answer and callback.
#include <dlfcn.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "ClientHarness.h"

namespace {

using e2e::ClientTest;
using e2e::Clock;
using e2e::Seconds;

const char kPlayer[] = "KEY-LINKED";
const int kStoresPerGroup = 10;

int SoakCycles() {
    const char* text = std::getenv("HALVARON_SOAK_CYCLES");
    int cycles = text ? std::atoi(text) : 200;
    return cycles > 0 ? cycles : 200;
}

// The faults, one per group in turn. SplitLost splits an answer with a gap longer than the
// client's 20 ms framing, so the answer is lost and the store goes out again after its
// time-out; it costs a minute and is used once, in the full run only.
enum class Fault { None, Refuse, Delay, Split, Close, Pause, SplitLost };

const char* FaultName(Fault fault) {
    switch (fault) {
        case Fault::None:
            return "none";
        case Fault::Refuse:
            return "refused handshake";
        case Fault::Delay:
            return "delayed answers";
        case Fault::Split:
            return "split answer";
        case Fault::Close:
            return "close after the answer";
        case Fault::Pause:
            return "service paused";
        case Fault::SplitLost:
            return "answer lost in a long split";
    }
    return "?";
}

class SoakTest : public ClientTest {
protected:
    // Sets the values of cycle `n`: every store text differs from the one before, so no two
    // queued stores merge.
    void ChangeValues(int n) {
        ASSERT_TRUE(stats->SetStat("WINS", n));
        ASSERT_TRUE(stats->SetStat("FEET_TRAVELED", static_cast<float>(n) * 0.5f));
        if (n % 3 == 0) {
            ASSERT_TRUE(stats->SetStat("LOSSES", n / 3));
        }
    }

    void Arm(Fault fault) {
        switch (fault) {
            case Fault::None:
                break;
            case Fault::Refuse:
                m_service->RefuseNextHandshakes(1);
                break;
            case Fault::Delay:
                m_service->SetAnswerDelay(150);
                break;
            case Fault::Split:
                m_service->SplitNextAnswers(1, 5);  // within the client's 20 ms framing
                break;
            case Fault::Close:
                m_service->CloseAfterNextAnswers(1);
                break;
            case Fault::Pause:
                m_service->Pause(1500);  // over the gate: the first connects are refused
                break;
            case Fault::SplitLost:
                m_service->SplitNextAnswers(1, 80);
                break;
        }
    }

    void Disarm() {
        m_service->SetAnswerDelay(0);
        m_service->RefuseNextHandshakes(0);
        m_service->SplitNextAnswers(0);
        m_service->CloseAfterNextAnswers(0);
    }

    // Unloads the library and returns the leak report it wrote in the game directory, which
    // HalvaronAPI_Init made the working directory.
    std::string UnloadAndReadLeakReport() {
        Shutdown();
        EXPECT_EQ(dlclose(m_library.handle), 0);
        m_library.handle = nullptr;
        std::ifstream file("memleaks.log", std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
};

// Blocks of the leak report by owner ("Allocated by", the last column).
[[maybe_unused]] std::map<std::string, int> LeaksByOwner(const std::string& report) {
    std::map<std::string, int> owners;
    std::istringstream lines(report);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.size() > 7 && std::isdigit(static_cast<unsigned char>(line[0])) &&
            line.compare(6, 3, " 0x") == 0) {
            std::string owner = line.substr(line.find_last_of(' ', line.size() - 3) + 1);
            while (!owner.empty() && (owner.back() == '\r' || owner.back() == ' ')) {
                owner.pop_back();
            }
            owners[owner]++;
        }
    }
    return owners;
}

TEST_F(SoakTest, StoreCyclesUnderServiceFaults) {
    const int cycles = SoakCycles();
    Start();
    LogOn(kPlayer);
    ASSERT_TRUE(user->IsLoggedOn());
    FetchStats();
    ASSERT_TRUE(WaitIdle());

    std::vector<Fault> faults = {Fault::None,  Fault::Refuse, Fault::Delay,
                                 Fault::Split, Fault::Close,  Fault::Pause};
    const int groups = (cycles + kStoresPerGroup - 1) / kStoresPerGroup;
    const int lostGroup = cycles >= 1000 ? groups / 2 : -1;

    std::map<Fault, int> armed;
    int stores = 0;
    int cycle = 0;
    const Clock::time_point start = Clock::now();
    for (int group = 0; group < groups; ++group) {
        const Fault fault = group == lostGroup ? Fault::SplitLost : faults[group % faults.size()];
        // Logged on again after a refused handshake (the full "disconnect" logs off until the
        // new authentication is answered), and no connection up, so the stores open one.
        ASSERT_TRUE(RunUntil([&] { return user->IsLoggedOn(); }, 30.0)) << "group " << group;
        ASSERT_TRUE(WaitIdle(30.0)) << "group " << group;
        Arm(fault);
        armed[fault]++;

        const size_t acknowledged = stored.results.size();
        int queued = 0;
        for (int i = 0; i < kStoresPerGroup && cycle < cycles; ++i) {
            ChangeValues(++cycle);
            ASSERT_TRUE(stats->StoreStats());
            ++queued;
        }
        stores += queued;
        // A keep-alive connection that came up just before the stores holds them until its gate.
        const double limit = fault == Fault::SplitLost ? 150.0 : 90.0;
        ASSERT_TRUE(RunUntil([&] { return stored.results.size() >= acknowledged + queued; }, limit))
            << "group " << group << " (" << FaultName(fault)
            << "): " << stored.results.size() - acknowledged << " of " << queued << " acknowledged";
        Disarm();
        for (size_t i = acknowledged; i < stored.results.size(); ++i) {
            EXPECT_TRUE(stored.results[i].m_bSuccess) << "group " << group;
        }
    }
    // Nothing more comes: no store is acknowledged twice.
    ASSERT_TRUE(WaitIdle(30.0));
    RunFor(1.5);
    EXPECT_EQ(stored.results.size(), static_cast<size_t>(stores));
    EXPECT_EQ(stores, cycles);

    const halvaron_service::Player player = Player(kPlayer);
    EXPECT_EQ(ServiceValue(player, "WINS"), static_cast<float>(cycles));
    EXPECT_EQ(ServiceValue(player, "FEET_TRAVELED"), static_cast<float>(cycles) * 0.5f);
    EXPECT_EQ(ServiceValue(player, "LOSSES"), static_cast<float>((cycles / 3)));
    // Each store reached the service once; only those whose answer was lost went again.
    if (lostGroup < 0) {
        EXPECT_EQ(player.storeTexts.size(), static_cast<size_t>(stores));
    } else {
        EXPECT_GT(player.storeTexts.size(), static_cast<size_t>(stores));
        EXPECT_LE(player.storeTexts.size(), static_cast<size_t>(stores + kStoresPerGroup));
    }
    std::printf("%d store cycles in %.0f s\n", cycles, Seconds(start));

    // The faults did act.
    int refused = 0;
    for (const auto& handshake : m_service->Handshakes()) {
        refused += handshake.reason == "refused on request" ? 1 : 0;
    }
    EXPECT_EQ(refused, armed[Fault::Refuse]);
    int splits = 0;
    int pauses = 0;
    for (const std::string& line : m_service->LogLines()) {
        splits += line.find("answer split by") != std::string::npos ? 1 : 0;
        pauses += line.find("paused: connections are refused") != std::string::npos ? 1 : 0;
    }
    EXPECT_GE(splits, armed[Fault::Split] + armed[Fault::SplitLost]);
    EXPECT_GE(pauses, armed[Fault::Pause] > 0 ? 1 : 0);

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Sanitized builds leave the tracker out, and LeakSanitizer checks the leaks at the end of
    // the process. The library stays loaded: Crypto++ keeps its OAEP parameters for the whole
    // process in a singleton that is never freed, and once the library is unloaded nothing
    // points at that block any more.
    Shutdown();
#else
    const std::string report = UnloadAndReadLeakReport();
    ASSERT_NE(report.find("Memory leak report for:"), std::string::npos);
    const size_t found = report.find(" found");
    const size_t lineStart = found == std::string::npos ? 0 : report.rfind('\n', found) + 1;
    std::printf(
        "leak report: %s\n",
        report.substr(lineStart, found == std::string::npos ? 0 : found - lineStart + 6).c_str());
    if (report.find("No memory leaks found") == std::string::npos) {
        std::printf("%s\n", report.c_str());
    }
    // A block left per cycle (or per group) would show as hundreds of one owner. The one
    // block that stays is that Crypto++ singleton, made by the first full handshake.
    for (const auto& owner : LeaksByOwner(report)) {
        EXPECT_LT(owner.second, 3)
            << owner.first << " leaked " << owner.second << " blocks in " << cycles << " cycles:\n"
            << report;
    }
#endif
}

}  // namespace
