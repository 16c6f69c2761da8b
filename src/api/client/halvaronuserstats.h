// The user-statistics object: the statistics list that the service sent last, the achievements
// made from its achievement-progress statistics, and the store of changed values.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "Thread.h"
#include "halvaron/IHalvaronUserStats.h"

class CHalvaronUserStats : public IHalvaronUserStats {
public:
    struct StatRecord_t {
        int32_t m_nId;
        std::string m_name;
        float m_fMaxValue;
        float m_fValue;
        int32_t m_nType;
        bool m_bChanged;
    };

    struct AchievementRecord_t {
        std::string m_name;
        int32_t m_nTarget;
        int32_t m_nCurrent;
        bool m_bUnlocked;
        uint32_t m_nStatIndex;
    };

    CHalvaronUserStats();

    CHalvaronUserStats(const CHalvaronUserStats&) = delete;
    CHalvaronUserStats& operator=(const CHalvaronUserStats&) = delete;

    // IHalvaronUserStats, game thread.
    unsigned int GetNumStats() override;
    const char* GetStatName(unsigned int iStat) override;
    int GetStatType(const char* name) override;
    unsigned int GetNumAchievements() override;
    const char* GetAchievementName(unsigned int iAchievement) override;
    bool RequestCurrentStats() override;
    bool StoreStats() override;
    bool GetAchievement(const char* name, bool* achieved) override;
    bool SetAchievement(const char* name) override;
    bool Slot9(uint32_t value) override;
    bool GetStat(const char* name, float* value) override;
    bool GetStat(const char* name, int* value) override;
    bool SetStat(const char* name, float value) override;
    bool SetStat(const char* name, int value) override;
    bool UpdateAverageRateStat(const char* name, unsigned int count, double length) override;

    // A statistics answer line (type 1), connection thread.
    void OnAnswer(const std::string& line);
    // Moves a list that the connection thread left waiting into m_stats and m_achievements.
    // Game thread, at the start of each delivery of results: the list the game reads changes
    // only there, never between two of its calls. The records it replaces stay until the
    // game's next statistics call, so that a name the game holds stays readable.
    void TakeInReceived();

private:
    friend struct UserStatsTestPeer;

    // At the start of every operation but Slot9: frees the records the last take-in replaced.
    void ReleaseRetired();
    // False, with a warning, for a list of more records than one list may bring.
    bool ParseStats(std::string list);
    StatRecord_t& FindStat(const std::string& name);
    // A null name is an unknown name.
    StatRecord_t& FindStat(const char* name);
    AchievementRecord_t* FindAchievement(const char* name);

    std::vector<StatRecord_t> m_stats;
    std::vector<AchievementRecord_t> m_achievements;
    // The lists the game may still hold a name of, replaced since its last statistics call.
    // Game thread only; at most one pair: a list taken in and replaced before the game's next
    // call was never read, and goes at once.
    std::vector<StatRecord_t> m_retiredStats;
    std::vector<AchievementRecord_t> m_retiredAchievements;
    bool m_bRetiredHeld;
    // Guards the two lists below only; the flag is set and cleared under it too, and read
    // without it to see whether anything waits.
    CMutex m_mutex;
    std::vector<StatRecord_t> m_receivedStats;
    std::vector<AchievementRecord_t> m_receivedAchievements;
    std::atomic<bool> m_bReceived;
};

extern CHalvaronUserStats g_HalvaronUserStats;
// The record that FindStat gives for a name no statistic has; nothing writes to it.
extern CHalvaronUserStats::StatRecord_t g_EmptyStatRecord;

// The create function registered under "HalvaronUserStats001".
void* GetHalvaronUserStats();
// TakeInReceived of g_HalvaronUserStats: the callback manager's start of each delivery.
void HalvaronUserStatsTakeIn();
