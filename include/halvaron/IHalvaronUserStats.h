// The logged-on player's statistics and achievements, from
// CreateInterface("HalvaronUserStats001", ...).
// The order of the virtual operations is the binary interface: never reorder, insert or remove.
#pragma once

#include <cstdint>

#define HALVARON_USERSTATS_INTERFACE_VERSION "HalvaronUserStats001"

// The type of a statistic, as GetStatType gives it; the service may use other values too.
enum EStatType {
    STAT_TYPE_NONE = 0,                  // no statistic of that name
    STAT_TYPE_AVERAGE_RATE = 3,          // updated by UpdateAverageRateStat
    STAT_TYPE_ACHIEVEMENT_PROGRESS = 4,  // progress toward the achievement of the same name
                                         // less its last five characters
};

// Texts returned as const char* stay valid until the next call of any operation here.
// Operations marked "log-on" return false and change nothing unless the player is logged on.
class IHalvaronUserStats {
public:
    virtual unsigned int GetNumStats() = 0;
    // iStat below GetNumStats(); past the end: an assertion, then the empty text.
    virtual const char* GetStatName(unsigned int iStat) = 0;
    // STAT_TYPE_NONE for an unknown name.
    virtual int GetStatType(const char* name) = 0;
    virtual unsigned int GetNumAchievements() = 0;
    // iAchievement below GetNumAchievements(); past the end: an assertion, then the empty text.
    virtual const char* GetAchievementName(unsigned int iAchievement) = 0;
    // Log-on. Asks for the current list; CALLBACK_USERSTATS_RECEIVED follows.
    virtual bool RequestCurrentStats() = 0;
    // Log-on. Sends the changed values, if any; CALLBACK_USERSTATS_STORED follows when some
    // were sent.
    virtual bool StoreStats() = 0;
    virtual bool GetAchievement(const char* name, bool* achieved) = 0;
    virtual bool SetAchievement(const char* name) = 0;
    // Reserved: does nothing and returns false.
    virtual bool Slot9(uint32_t value) = 0;
    // GetStat: log-on; the int form truncates toward zero. SetStat: log-on; the int form, on an
    // achievement-progress statistic, unlocks the achievement when the value reaches the
    // maximum. MSVC lays overloaded virtual operations out in the reverse order of their
    // declaration, other compilers in their order; both give GetStat(float*), GetStat(int*),
    // SetStat(float), SetStat(int).
#if defined(_MSC_VER)
    virtual bool GetStat(const char* name, int* value) = 0;
    virtual bool GetStat(const char* name, float* value) = 0;
    virtual bool SetStat(const char* name, int value) = 0;
    virtual bool SetStat(const char* name, float value) = 0;
#else
    virtual bool GetStat(const char* name, float* value) = 0;
    virtual bool GetStat(const char* name, int* value) = 0;
    virtual bool SetStat(const char* name, float value) = 0;
    virtual bool SetStat(const char* name, int value) = 0;
#endif
    // Log-on. Average-rate statistics only: value = (value + count / length) / 2.
    virtual bool UpdateAverageRateStat(const char* name, unsigned int count, double length) = 0;

protected:
    // The object belongs to the library: a game never deletes it.
    ~IHalvaronUserStats() = default;
};
