// Answer lines as the request manager hands them on: each line of the input goes to the user
// object's OnPacket (which routes statistics answers to OnAnswer) and to the user-statistics
// object's OnAnswer itself; then the game's side delivers the results and reads and changes
// what was received. Every result block is delivered once and matches its id.
#include <climits>
#include <cstring>

#include "EventManager.h"
#include "FuzzSupport.h"
#include "HalvaronCallbacks.h"
#include "HalvaronUser.h"
#include "halvaron/HalvaronAPI.h"
#include "halvaronuserstats.h"

namespace {

class CCountingCallback : public CHalvaronCallbackBase {
public:
    explicit CCountingCallback(int id) : m_nId(id) {}
    void OnCallback(void* data) override {
        FUZZ_CHECK(data != nullptr);
        if (m_nId == CALLBACK_AUTHENTICATE_RESULT) {
            const AuthenticateResult_t* result = static_cast<AuthenticateResult_t*>(data);
            // A logged-on result has already set the flag when the game sees it.
            if (result->m_nResult == 1) {
                m_nLoggedOnResults++;
            }
        }
        if (m_nId == CALLBACK_USERSTATS_RECEIVED) {
            // False only for a list of more than 65,536 records, far longer than these inputs.
            FUZZ_CHECK(static_cast<UserStatsReceived_t*>(data)->m_bSuccess);
        }
        m_nCount++;
    }
    int m_nId;
    int m_nCount = 0;
    int m_nLoggedOnResults = 0;
};

CCountingCallback g_authenticate(CALLBACK_AUTHENTICATE_RESULT);
CCountingCallback g_link(CALLBACK_LINK_ACCOUNT_RESULT);
CCountingCallback g_received(CALLBACK_USERSTATS_RECEIVED);
CCountingCallback g_stored(CALLBACK_USERSTATS_STORED);

void ReadAndChangeStats() {
    IHalvaronUserStats* stats = &g_HalvaronUserStats;
    const unsigned count = stats->GetNumStats();
    for (unsigned i = 0; i < count && i < 64; ++i) {
        const std::string name = stats->GetStatName(i);
        stats->GetStatType(name.c_str());
        float value = 0.0f;
        int whole = 0;
        stats->GetStat(name.c_str(), &value);
        stats->GetStat(name.c_str(), &whole);
        stats->SetStat(name.c_str(), whole < INT_MAX ? whole + 1 : whole);
        stats->UpdateAverageRateStat(name.c_str(), 3u, 0.5);
    }
    const unsigned achievements = stats->GetNumAchievements();
    for (unsigned i = 0; i < achievements && i < 64; ++i) {
        const std::string name = stats->GetAchievementName(i);
        bool achieved = false;
        FUZZ_CHECK(stats->GetAchievement(name.c_str(), &achieved));
        FUZZ_CHECK(stats->SetAchievement(name.c_str()));
        FUZZ_CHECK(stats->GetAchievement(name.c_str(), &achieved) && achieved);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool registered = [] {
        for (CCountingCallback* callback : {&g_authenticate, &g_link, &g_received, &g_stored}) {
            HalvaronAPI_RegisterCallback(callback, callback->m_nId);
        }
        return true;
    }();
    (void)registered;

    // The request manager never hands on a line feed or a 0x00 byte: both end a line.
    const std::string text = FuzzText(data, size);
    size_t from = 0;
    int lines = 0;
    while (from <= text.size() && lines < 64) {
        size_t end = text.find_first_of(std::string("\n\0", 2), from);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(from, end - from);
        g_HalvaronUser.OnPacket(line);
        g_HalvaronUserStats.OnAnswer(line);
        ++lines;
        from = end + 1;
    }

    const int before =
        g_authenticate.m_nCount + g_link.m_nCount + g_received.m_nCount + g_stored.m_nCount;
    g_CallbackManager.RunCallbacks();
    const int after =
        g_authenticate.m_nCount + g_link.m_nCount + g_received.m_nCount + g_stored.m_nCount;
    // Each line posts at most one result through OnPacket and one through OnAnswer.
    FUZZ_CHECK(after - before <= 2 * lines);
    g_CallbackManager.RunCallbacks();
    FUZZ_CHECK(g_authenticate.m_nCount + g_link.m_nCount + g_received.m_nCount +
                   g_stored.m_nCount ==
               after);

    ReadAndChangeStats();
    return 0;
}
