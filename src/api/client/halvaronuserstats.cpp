#include "halvaronuserstats.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "Diagnostics.h"
#include "HalvaronBaseRequest.h"
#include "HalvaronCallbacks.h"
#include "HalvaronUser.h"
#include "MemoryTracker.h"
#include "halvaron/HalvaronAPI.h"
#include "halvaronrequestmanager.h"

enum EUserStatAnswer {
    USERSTAT_ANSWER_STORED = 1,
    USERSTAT_ANSWER_STATS = 2,
};

namespace {

// Truncation toward zero that stays defined for every float the service can send: NaN gives
// 0, values beyond the int range give its nearest limit.
int32_t TruncateToInt(float value) {
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= 2147483648.0f) {
        return std::numeric_limits<int32_t>::max();
    }
    if (value <= -2147483648.0f) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(value);
}

// The achievement of a statistic: its name less the last five characters; a name of fewer
// than five characters is kept whole.
std::string AchievementName(const std::string& statName) {
    if (statName.size() < 5) {
        return statName;
    }
    return statName.substr(0, statName.size() - 5);
}

bool IsLoggedOn() {
    return g_HalvaronUser.IsLoggedOn();
}

CHalvaronRequestManager* Requests() {
    return CSingleton<CHalvaronRequestManager>::ms_pInstance;
}

}  // namespace

void* GetHalvaronUserStats() {
    return static_cast<IHalvaronUserStats*>(&g_HalvaronUserStats);
}

void HalvaronUserStatsTakeIn() {
    g_HalvaronUserStats.TakeInReceived();
}

CHalvaronUserStats::CHalvaronUserStats() : m_bRetiredHeld(false), m_bReceived(false) {}

void CHalvaronUserStats::TakeInReceived() {
    // Every frame's delivery: no lock while nothing waits.
    if (!m_bReceived) {
        return;
    }
    std::vector<StatRecord_t> stats;
    std::vector<AchievementRecord_t> achievements;
    {
        CMutexLock lock(&m_mutex);
        if (!m_bReceived) {
            return;
        }
        stats.swap(m_receivedStats);
        achievements.swap(m_receivedAchievements);
        m_bReceived = false;
    }
    // The game read the current list only if it called since that list came in; a list it
    // never read leaves with the locals, and the one retired before stays.
    if (!m_bRetiredHeld) {
        m_retiredStats.swap(m_stats);
        m_retiredAchievements.swap(m_achievements);
        m_bRetiredHeld = true;
    }
    m_stats.swap(stats);
    m_achievements.swap(achievements);
}

void CHalvaronUserStats::ReleaseRetired() {
    if (!m_bRetiredHeld) {
        return;
    }
    std::vector<StatRecord_t>().swap(m_retiredStats);
    std::vector<AchievementRecord_t>().swap(m_retiredAchievements);
    m_bRetiredHeld = false;
}

CHalvaronUserStats::StatRecord_t& CHalvaronUserStats::FindStat(const std::string& name) {
    for (StatRecord_t& stat : m_stats) {
        if (stat.m_name == name) {
            return stat;
        }
    }
    return g_EmptyStatRecord;
}

CHalvaronUserStats::StatRecord_t& CHalvaronUserStats::FindStat(const char* name) {
    if (!name) {
        return g_EmptyStatRecord;
    }
    return FindStat(std::string(name));
}

CHalvaronUserStats::AchievementRecord_t* CHalvaronUserStats::FindAchievement(const char* name) {
    if (!name) {
        return nullptr;
    }
    for (AchievementRecord_t& achievement : m_achievements) {
        if (achievement.m_name == name) {
            return &achievement;
        }
    }
    return nullptr;
}

unsigned int CHalvaronUserStats::GetNumStats() {
    ReleaseRetired();
    return static_cast<unsigned int>(m_stats.size());
}

const char* CHalvaronUserStats::GetStatName(unsigned int iStat) {
    ReleaseRetired();
    // clang-format off
    ASSERT(iStat < GetNumStats( ));
    // clang-format on
    if (iStat >= m_stats.size()) {
        return "";
    }
    return m_stats[iStat].m_name.c_str();
}

int CHalvaronUserStats::GetStatType(const char* name) {
    ReleaseRetired();
    return FindStat(name).m_nType;
}

unsigned int CHalvaronUserStats::GetNumAchievements() {
    ReleaseRetired();
    return static_cast<unsigned int>(m_achievements.size());
}

const char* CHalvaronUserStats::GetAchievementName(unsigned int iAchievement) {
    ReleaseRetired();
    // clang-format off
    ASSERT(iAchievement < GetNumAchievements( ));
    // clang-format on
    if (iAchievement >= m_achievements.size()) {
        return "";
    }
    return m_achievements[iAchievement].m_name.c_str();
}

bool CHalvaronUserStats::RequestCurrentStats() {
    ReleaseRetired();
    if (!IsLoggedOn() || Requests()->IsClosed()) {
        return false;
    }
    SET_ALLOCATION_OWNER();
    CHalvaronUserStatRequest* request =
        new CHalvaronUserStatRequest(USERSTAT_REQUEST_CURRENT_STATS);
    Requests()->PushRequest(request);
    return true;
}

namespace {

// The six significant digits of "%g" that the service has always received, wherever they read
// back as the same float; otherwise (from seven digits on: 1234567 would be stored as 1234570)
// the fewest of seven, eight and nine digits that do. Written in the classic form.
std::string StoredValueText(float value) {
    char text[32];
    for (int precision = 6;; ++precision) {
        char* end = std::to_chars(text, text + sizeof(text) - 1, static_cast<double>(value),
                                  std::chars_format::general, precision)
                        .ptr;
        *end = '\0';
        if (precision == 9 || !std::isfinite(value) ||
            static_cast<float>(ReadDouble(text)) == value) {
            return std::string(text, end);
        }
    }
}

}  // namespace

bool CHalvaronUserStats::StoreStats() {
    ReleaseRetired();
    // After the shutdown the changed values stay changed: nothing can store them.
    if (!IsLoggedOn() || Requests()->IsClosed()) {
        return false;
    }
    // "id,value;" for every changed statistic, in list order.
    std::string text;
    for (StatRecord_t& stat : m_stats) {
        if (stat.m_bChanged) {
            text += ToString(static_cast<unsigned int>(stat.m_nId));
            text += ",";
            text += StoredValueText(stat.m_fValue);
            text += ";";
            stat.m_bChanged = false;
        }
    }
    if (!text.empty()) {
        Warning("Sending stats !");
        SET_ALLOCATION_OWNER();
        CHalvaronUserStatRequest* request =
            new CHalvaronUserStatRequest(USERSTAT_REQUEST_STORE_STATS);
        request->AddArgument(text);
        Requests()->PushRequest(request);
    }
    return true;
}

bool CHalvaronUserStats::GetAchievement(const char* name, bool* achieved) {
    ReleaseRetired();
    if (!achieved) {
        return false;
    }
    AchievementRecord_t* achievement = FindAchievement(name);
    if (!achievement) {
        return false;
    }
    *achieved = achievement->m_nCurrent == achievement->m_nTarget;
    return true;
}

bool CHalvaronUserStats::SetAchievement(const char* name) {
    ReleaseRetired();
    AchievementRecord_t* achievement = FindAchievement(name);
    if (!achievement) {
        return false;
    }
    achievement->m_nCurrent = achievement->m_nTarget;
    achievement->m_bUnlocked = true;
    if (achievement->m_nStatIndex < m_stats.size()) {
        StatRecord_t& stat = m_stats[achievement->m_nStatIndex];
        stat.m_fValue = static_cast<float>(achievement->m_nTarget);
        stat.m_bChanged = true;
    }
    return true;
}

bool CHalvaronUserStats::Slot9(uint32_t /*value*/) {
    return false;
}

bool CHalvaronUserStats::GetStat(const char* name, float* value) {
    ReleaseRetired();
    if (!IsLoggedOn() || !value) {
        return false;
    }
    const StatRecord_t& stat = FindStat(name);
    if (stat.m_nType == STAT_TYPE_NONE) {
        return false;
    }
    *value = stat.m_fValue;
    return true;
}

bool CHalvaronUserStats::GetStat(const char* name, int* value) {
    ReleaseRetired();
    if (!IsLoggedOn() || !value) {
        return false;
    }
    const StatRecord_t& stat = FindStat(name);
    if (stat.m_nType == STAT_TYPE_NONE) {
        return false;
    }
    *value = TruncateToInt(stat.m_fValue);
    return true;
}

bool CHalvaronUserStats::SetStat(const char* name, float value) {
    ReleaseRetired();
    if (!IsLoggedOn()) {
        return false;
    }
    StatRecord_t& stat = FindStat(name);
    if (stat.m_nType == STAT_TYPE_NONE) {
        return false;
    }
    stat.m_fValue = value;
    stat.m_bChanged = true;
    return true;
}

bool CHalvaronUserStats::SetStat(const char* name, int value) {
    ReleaseRetired();
    if (!IsLoggedOn()) {
        return false;
    }
    StatRecord_t& stat = FindStat(name);
    if (stat.m_nType == STAT_TYPE_NONE) {
        return false;
    }
    stat.m_fValue = static_cast<float>(value);
    stat.m_bChanged = true;
    if (stat.m_nType == STAT_TYPE_ACHIEVEMENT_PROGRESS && stat.m_fMaxValue <= stat.m_fValue) {
        SetAchievement(AchievementName(stat.m_name).c_str());
    }
    return true;
}

bool CHalvaronUserStats::UpdateAverageRateStat(const char* name, unsigned int count,
                                               double length) {
    ReleaseRetired();
    if (!IsLoggedOn()) {
        return false;
    }
    StatRecord_t& stat = FindStat(name);
    if (stat.m_nType != STAT_TYPE_AVERAGE_RATE) {
        return false;
    }
    const float rate = static_cast<float>(static_cast<double>(count) / length);
    stat.m_fValue = static_cast<float>((static_cast<double>(stat.m_fValue) + rate) * 0.5);
    stat.m_bChanged = true;
    return true;
}

// 1 id 2 list | 1 id 1 success
void CHalvaronUserStats::OnAnswer(const std::string& line) {
    CTokenList tokens;
    tokens.Tokenize(line);
    if (tokens.m_tokens.size() < 3) {
        return;
    }
    switch (std::atoi(tokens.m_tokens[2].c_str())) {
        case USERSTAT_ANSWER_STATS: {
            // An empty list arrives as an empty quoted part, which the tokenizer drops: three
            // tokens are a player without statistics, whose game still waits for its answer.
            if (tokens.m_tokens.size() != 3 && tokens.m_tokens.size() != 4) {
                return;
            }
            const bool taken =
                ParseStats(tokens.m_tokens.size() == 4 ? tokens.m_tokens[3] : std::string());
            // Posted after the hand-over: the game's next statistics call sees the new list.
            SET_ALLOCATION_OWNER();
            UserStatsReceived_t* block = new UserStatsReceived_t;
            block->m_bSuccess = taken;
            g_CallbackManager.Post(CALLBACK_USERSTATS_RECEIVED, block);
            break;
        }
        case USERSTAT_ANSWER_STORED: {
            if (tokens.m_tokens.size() != 4) {
                return;
            }
            SET_ALLOCATION_OWNER();
            UserStatsStored_t* block = new UserStatsStored_t;
            block->m_bSuccess = std::atoi(tokens.m_tokens[3].c_str()) != 0;
            g_CallbackManager.Post(CALLBACK_USERSTATS_STORED, block);
            break;
        }
        default:
            break;
    }
}

namespace {

// Most records one list may bring, as many as results may wait. Held, a record with a short
// name costs about 1.3 KB with the memory tracker's records: a full list some 80 MiB of a
// 32-bit game's 2 GB (a million records would take more than a gigabyte).
const size_t kMaxStatRecords = 65536;

// The records as SplitString gives them: the pieces between runs of semicolons.
size_t CountRecords(const std::string& list) {
    size_t count = 0;
    bool inRecord = false;
    for (const char c : list) {
        if (c == ';') {
            inRecord = false;
        } else if (!inRecord) {
            inRecord = true;
            ++count;
        }
    }
    return count;
}

}  // namespace

// "id,name,max,type,value;" records, built apart and handed over whole.
bool CHalvaronUserStats::ParseStats(std::string list) {
    // Counted before anything is built: a refused list costs no more than its text.
    const size_t records = CountRecords(list);
    if (records > kMaxStatRecords) {
        Warning("Refusing a statistics list of %u records: at most %u are taken in\n",
                static_cast<unsigned>(records), static_cast<unsigned>(kMaxStatRecords));
        return false;
    }
    std::vector<StatRecord_t> stats;
    std::vector<AchievementRecord_t> achievements;
    for (const std::string& record : SplitString(list, ";")) {
        const std::vector<std::string> fields = SplitString(record, ",");
        // A record without all five fields is skipped: nothing it lacks is read, and every
        // achievement keeps the index of its own statistic.
        if (fields.size() < 5) {
            continue;
        }
        StatRecord_t stat;
        stat.m_nId = std::atoi(fields[0].c_str());
        stat.m_name = fields[1];
        stat.m_fMaxValue = static_cast<float>(ReadDouble(fields[2]));
        stat.m_fValue = static_cast<float>(ReadDouble(fields[4]));
        stat.m_nType = std::atoi(fields[3].c_str());
        stat.m_bChanged = false;
        if (stat.m_nType == STAT_TYPE_ACHIEVEMENT_PROGRESS) {
            AchievementRecord_t achievement;
            achievement.m_name = AchievementName(stat.m_name);
            achievement.m_nTarget = TruncateToInt(stat.m_fMaxValue);
            achievement.m_nCurrent = TruncateToInt(stat.m_fValue);
            achievement.m_bUnlocked = false;
            achievement.m_nStatIndex = static_cast<uint32_t>(stats.size());
            achievements.push_back(std::move(achievement));
        }
        stats.push_back(std::move(stat));
    }
    {
        CMutexLock lock(&m_mutex);
        m_receivedStats.swap(stats);
        m_receivedAchievements.swap(achievements);
        m_bReceived = true;
    }
    // A list still waiting, now replaced, is freed here: the game's take-in never waits for it.
    return true;
}
