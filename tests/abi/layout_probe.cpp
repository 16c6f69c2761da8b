// Compiled to assembly for 32-bit Windows by each compiler a game may use; the layout check
// reads the tables of virtual operations and the function bodies from the output. Each
// operation records `this` and its slot, so that every body is distinct and shows where
// `this` arrives and how many argument bytes the callee removes.
#define HALVARON_BUILDING_LIBRARY  // the exports are defined here, to show their callee side
#include "halvaron/halvaron.h"

// The data blocks and numbers a game reads, in its own compiler's layout.
static_assert(sizeof(AuthenticateResult_t) == 12, "AuthenticateResult_t size");
static_assert(offsetof(AuthenticateResult_t, m_lValue2) == 0, "m_lValue2 offset");
static_assert(offsetof(AuthenticateResult_t, m_lValue1) == 4, "m_lValue1 offset");
static_assert(offsetof(AuthenticateResult_t, m_nResult) == 8, "m_nResult offset");
static_assert(sizeof(LinkAccountResult_t) == 4, "LinkAccountResult_t size");
static_assert(offsetof(LinkAccountResult_t, m_nResult) == 0, "m_nResult offset");
static_assert(sizeof(UserStatsReceived_t) == 1, "UserStatsReceived_t size");
static_assert(offsetof(UserStatsReceived_t, m_bSuccess) == 0, "m_bSuccess offset");
static_assert(sizeof(UserStatsStored_t) == 1, "UserStatsStored_t size");
static_assert(offsetof(UserStatsStored_t, m_bSuccess) == 0, "m_bSuccess offset");
static_assert(sizeof(int32_t) == 4 && sizeof(bool) == 1 && sizeof(void*) == 4, "32-bit types");
static_assert(CALLBACK_AUTHENTICATE_RESULT == 101 && CALLBACK_LINK_ACCOUNT_RESULT == 102 &&
                  CALLBACK_USERSTATS_RECEIVED == 301 && CALLBACK_USERSTATS_STORED == 302,
              "callback ids");
static_assert(STAT_TYPE_NONE == 0 && STAT_TYPE_AVERAGE_RATE == 3 &&
                  STAT_TYPE_ACHIEVEMENT_PROGRESS == 4,
              "statistic types");

extern "C" {
void* g_probeThis;
int g_probeSlot;
}

#define PROBE(slot)     \
    g_probeThis = this; \
    g_probeSlot = slot

class CUserProbe : public IHalvaronUser {
public:
    bool LogOn(const char*) override {
        PROBE(0);
        return false;
    }
    bool LinkAccount(const char*, const char*) override {
        PROBE(1);
        return false;
    }
    bool IsLoggedOn() override {
        PROBE(2);
        return false;
    }
    bool IsAccountLinked() override {
        PROBE(3);
        return false;
    }
    bool SetIngameName(const char*) override {
        PROBE(4);
        return false;
    }
};

// Declared in alphabetical order: the slots come from the interface alone.
class CStatsProbe : public IHalvaronUserStats {
public:
    const char* GetAchievementName(unsigned int) override {
        PROBE(4);
        return nullptr;
    }
    bool GetAchievement(const char*, bool*) override {
        PROBE(7);
        return false;
    }
    unsigned int GetNumAchievements() override {
        PROBE(3);
        return 0;
    }
    unsigned int GetNumStats() override {
        PROBE(0);
        return 0;
    }
    bool GetStat(const char*, int*) override {
        PROBE(11);
        return false;
    }
    bool GetStat(const char*, float*) override {
        PROBE(10);
        return false;
    }
    const char* GetStatName(unsigned int) override {
        PROBE(1);
        return nullptr;
    }
    int GetStatType(const char*) override {
        PROBE(2);
        return 0;
    }
    bool RequestCurrentStats() override {
        PROBE(5);
        return false;
    }
    bool SetAchievement(const char*) override {
        PROBE(8);
        return false;
    }
    bool SetStat(const char*, int) override {
        PROBE(13);
        return false;
    }
    bool SetStat(const char*, float) override {
        PROBE(12);
        return false;
    }
    bool Slot9(uint32_t) override {
        PROBE(9);
        return false;
    }
    bool StoreStats() override {
        PROBE(6);
        return false;
    }
    bool UpdateAverageRateStat(const char*, unsigned int, double) override {
        PROBE(14);
        return false;
    }
};

class CCallbackProbe : public CHalvaronCallbackBase {
public:
    void OnCallback(void*) override { PROBE(0); }
};

CUserProbe g_userProbe;
CStatsProbe g_statsProbe;
CCallbackProbe g_callbackProbe;

HALVARON_API void* CreateInterface(const char* version, int* returnCode) {
    g_probeSlot = 100;
    return returnCode ? const_cast<char*>(version) : nullptr;
}
HALVARON_API void HalvaronAPI_RegisterCallback(CHalvaronCallbackBase* callback, int callbackId) {
    g_probeThis = callback;
    g_probeSlot = callbackId + 101;
}
HALVARON_API void HalvaronAPI_UnregisterCallback(CHalvaronCallbackBase* callback, int callbackId) {
    g_probeThis = callback;
    g_probeSlot = callbackId + 102;
}
HALVARON_API bool HalvaronAPI_RunCallbacks() {
    g_probeSlot = 103;
    return true;
}
HALVARON_API bool HalvaronAPI_Init(const char* directory) {
    g_probeSlot = 104;
    return directory != nullptr;
}
HALVARON_API void HalvaronAPI_Shutdown() {
    g_probeSlot = 105;
}
