// A game host that knows the library only by its published binary interface: it declares the
// two interfaces, the callback class and the data blocks itself, loads the shared library and
// calls every operation through the tables of virtual operations, against the local service.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "HalvaronService.h"

// Declared with external linkage as in a game's header: within an unnamed namespace the
// compiler may take these classes to have no implementation anywhere.
class CHalvaronCallbackBase {
public:
    // The table has this one entry and the call passes only a pointer, no size and no id, so a
    // receiver must know its block's size beforehand. Another virtual member declared above it,
    // even a destructor, would move it out of slot 0.
    virtual void OnCallback(void* data) = 0;
};

// The order of declaration is the contract: each call is compiled to an index into the library's
// table, LogOn at 0 up to SetIngameName at 4. Reordering these lines still compiles but calls a
// different operation.
class IHalvaronUser {
public:
    virtual bool LogOn(const char* key) = 0;
    virtual bool LinkAccount(const char* first, const char* second) = 0;
    virtual bool IsLoggedOn() = 0;
    virtual bool IsAccountLinked() = 0;
    virtual bool SetIngameName(const char* name) = 0;
};

class IHalvaronUserStats {
public:
    virtual unsigned int GetNumStats() = 0;                             // 0
    virtual const char* GetStatName(unsigned int index) = 0;            // 1
    virtual int GetStatType(const char* name) = 0;                      // 2
    virtual unsigned int GetNumAchievements() = 0;                      // 3
    virtual const char* GetAchievementName(unsigned int index) = 0;     // 4
    virtual bool RequestCurrentStats() = 0;                             // 5
    virtual bool StoreStats() = 0;                                      // 6
    virtual bool GetAchievement(const char* name, bool* achieved) = 0;  // 7
    virtual bool SetAchievement(const char* name) = 0;                  // 8
    // The entry has to stay declared even where nobody calls it, because it holds the following
    // operations at slots 10 to 14.
    virtual bool Slot9(uint32_t value) = 0;                             // 9
    // On this platform overloads take slots in the order they are declared. With the two GetStat
    // lines swapped, the library would write a float's bits into the caller's int.
    virtual bool GetStat(const char* name, float* value) = 0;           // 10
    virtual bool GetStat(const char* name, int* value) = 0;             // 11
    virtual bool SetStat(const char* name, float value) = 0;            // 12
    virtual bool SetStat(const char* name, int value) = 0;              // 13
    virtual bool UpdateAverageRateStat(const char* name, unsigned int count,
                                       double length) = 0;  // 14
};

namespace {

// A callback's block as bytes, copied during the call.
class Bytes : public CHalvaronCallbackBase {
public:
    // The size must not exceed the block the library passes, since OnCallback reads that many
    // bytes from a bare pointer.
    explicit Bytes(size_t size) : m_size(size) {}
    // Appends one entry per call, so blocks.size() is also the number of results received, which
    // runUntil counts on.
    void OnCallback(void* data) override {
        const unsigned char* bytes = static_cast<const unsigned char*>(data);
        blocks.emplace_back(bytes, bytes + m_size);
    }
    // The copy through memcpy needs no alignment of the byte buffer. A missing block throws from
    // at(), but the offset is the caller's duty: it must leave four bytes, so 8 is the last valid
    // one in a 12-byte block.
    int32_t Word(size_t block, size_t offset) const {
        int32_t word;
        std::memcpy(&word, &blocks.at(block)[offset], 4);
        return word;
    }
    std::vector<std::vector<unsigned char>> blocks;

private:
    size_t m_size;
};

// A missing symbol comes back as null and is caught by the joint assertion below. Nothing checks F
// against the real function, so each signature has to be written exactly.
template <typename F>
F Export(void* library, const char* name) {
    return reinterpret_cast<F>(dlsym(library, name));
}

TEST(BinaryInterface, EveryOperationThroughTheSharedLibrary) {
    halvaron_service::Options options;
    // With port 0 the system picks a free port, so Port() is read for the configuration file only
    // after Start().
    options.port = 0;
    options.log = [](const std::string&) {};
    halvaron_service::Service service(options);
    ASSERT_TRUE(service.Start());

    // mkdtemp writes the final name over the X characters, so this has to be a writable array.
    char pattern[] = "/tmp/halvaron-abi-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string gameDir = pattern;
    // The temporary stream is closed at the end of this statement, so the address is on disk
    // before init is given the directory.
    std::ofstream(gameDir + "/Halvaron.conf") << "127.0.0.1:" << service.Port();

    // RTLD_NOW makes an unresolved function symbol fail here, where dlerror can name it, and
    // RTLD_LOCAL keeps the library's symbols out of global lookup, leaving dlsym as the way in.
    void* library = dlopen(HALVARON_CLIENT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto init = Export<bool (*)(const char*)>(library, "HalvaronAPI_Init");
    auto shutdown = Export<void (*)()>(library, "HalvaronAPI_Shutdown");
    auto registerCallback =
        Export<void (*)(CHalvaronCallbackBase*, int)>(library, "HalvaronAPI_RegisterCallback");
    auto unregisterCallback =
        Export<void (*)(CHalvaronCallbackBase*, int)>(library, "HalvaronAPI_UnregisterCallback");
    auto runCallbacks = Export<bool (*)()>(library, "HalvaronAPI_RunCallbacks");
    auto createInterface = Export<void* (*)(const char*, int*)>(library, "CreateInterface");
    ASSERT_TRUE(init && shutdown && registerCallback && unregisterCallback && runCallbacks &&
                createInterface);

    // Neither outcome yields -1, so the values 1 and 0 below prove that createInterface wrote the
    // code itself.
    int rc = -1;
    EXPECT_EQ(createInterface("HalvaronUser002", &rc), nullptr);
    EXPECT_EQ(rc, 1);
    auto* user = static_cast<IHalvaronUser*>(createInterface("HalvaronUser001", &rc));
    EXPECT_EQ(rc, 0);
    auto* stats = static_cast<IHalvaronUserStats*>(createInterface("HalvaronUserStats001", &rc));
    EXPECT_EQ(rc, 0);
    ASSERT_TRUE(user && stats);

    // Three 4-byte words make 12, one word makes 4, and the two success flags are single bytes.
    Bytes authenticated(12), linked(4), received(1), stored(1);
    registerCallback(&authenticated, 101);
    registerCallback(&linked, 102);
    registerCallback(&received, 301);
    registerCallback(&stored, 302);
    // The count is a total since registration, not the number of further results. The loop gives
    // up after 2000 frames of at least 10 ms, about 20 seconds.
    auto runUntil = [&](const Bytes& callback, size_t count) {
        for (int frame = 0; frame < 2000 && callback.blocks.size() < count; ++frame) {
            EXPECT_TRUE(runCallbacks());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return callback.blocks.size() >= count;
    };

    // Before the log-on.
    EXPECT_FALSE(user->IsLoggedOn());
    EXPECT_FALSE(user->IsAccountLinked());
    EXPECT_FALSE(user->LinkAccount("demo-account", "demo-password"));
    EXPECT_EQ(stats->GetNumStats(), 0u);
    EXPECT_FALSE(stats->RequestCurrentStats());

    ASSERT_TRUE(init(gameDir.c_str()));
    ASSERT_TRUE(user->LogOn("KEY-UNLINKED"));
    ASSERT_TRUE(runUntil(authenticated, 1));
    // The block holds the words in the reverse order of the service's answer: result 1, then 1002,
    // then 3 on the wire becomes 3, 1002, 1 here.
    EXPECT_EQ(authenticated.Word(0, 0), 3);     // m_lValue2
    EXPECT_EQ(authenticated.Word(0, 4), 1002);  // m_lValue1
    EXPECT_EQ(authenticated.Word(0, 8), 1);     // m_nResult
    EXPECT_TRUE(user->IsLoggedOn());
    EXPECT_FALSE(user->IsAccountLinked());
    EXPECT_FALSE(user->LogOn("KEY-UNLINKED"));
    EXPECT_TRUE(user->SetIngameName("Abi Host"));
    ASSERT_TRUE(user->LinkAccount("demo-account", "demo-password"));
    ASSERT_TRUE(runUntil(linked, 1));
    EXPECT_EQ(linked.Word(0, 0), 1);
    EXPECT_TRUE(user->IsAccountLinked());

    ASSERT_TRUE(stats->RequestCurrentStats());
    ASSERT_TRUE(runUntil(received, 1));
    EXPECT_EQ(received.blocks[0][0], 1);
    ASSERT_EQ(stats->GetNumStats(), 7u);
    EXPECT_STREQ(stats->GetStatName(1), "LOSSES");
    EXPECT_EQ(stats->GetStatType("AVERAGE_SPEED"), 3);
    ASSERT_EQ(stats->GetNumAchievements(), 3u);
    EXPECT_STREQ(stats->GetAchievementName(2), "ACH_TRAVEL_FAR_ACCUM");
    // Past the end: the assertion (answered Ignore), then the empty text.
    setenv("HALVARON_MESSAGEBOX_ANSWER", "ignore", 1);
    EXPECT_STREQ(stats->GetStatName(7), "");
    EXPECT_STREQ(stats->GetAchievementName(3), "");

    // Slots 10 and 11: the float and the int reading of one value.
    ASSERT_TRUE(stats->SetStat("FEET_TRAVELED", 2.75f));
    // Starting from zero shows that GetStat wrote the values. The int reading truncates: 2.75
    // gives 2, where rounding would give 3.
    float feet = 0.0f;
    int feetInt = 0;
    EXPECT_TRUE(stats->GetStat("FEET_TRAVELED", &feet));
    EXPECT_EQ(feet, 2.75f);
    EXPECT_TRUE(stats->GetStat("FEET_TRAVELED", &feetInt));
    EXPECT_EQ(feetInt, 2);
    // Slots 12 and 13: only the int form unlocks.
    bool achieved = true;
    EXPECT_TRUE(stats->GetAchievement("ACH_WIN_100_GAMES", &achieved));  // value 99
    EXPECT_FALSE(achieved);
    EXPECT_TRUE(stats->SetStat("ACH_WIN_100_GAMES_STAT", 150.0f));
    EXPECT_TRUE(stats->GetAchievement("ACH_WIN_100_GAMES", &achieved));
    EXPECT_FALSE(achieved);
    EXPECT_TRUE(stats->SetStat("ACH_WIN_100_GAMES_STAT", 150));
    EXPECT_TRUE(stats->GetAchievement("ACH_WIN_100_GAMES", &achieved));
    EXPECT_TRUE(achieved);
    // Unlocking by name raises the underlying statistic, which shows up as 5280 in the stored text
    // below.
    EXPECT_TRUE(stats->SetAchievement("ACH_TRAVEL_FAR_ACCUM"));
    EXPECT_FALSE(stats->SetAchievement("NO_SUCH"));
    EXPECT_FALSE(stats->Slot9(0x12345678u));
    // The sample is 30 / 2.0 = 15 and its mean with the old 0 is 7.5, which a float holds exactly,
    // so plain equality works below.
    EXPECT_TRUE(stats->UpdateAverageRateStat("AVERAGE_SPEED", 30, 2.0));  // (0 + 15) / 2
    float speed = 0.0f;
    EXPECT_TRUE(stats->GetStat("AVERAGE_SPEED", &speed));
    EXPECT_EQ(speed, 7.5f);

    ASSERT_TRUE(stats->StoreStats());
    ASSERT_TRUE(runUntil(stored, 1));
    EXPECT_EQ(stored.blocks[0][0], 1);
    halvaron_service::Player player;
    ASSERT_TRUE(service.GetPlayer("KEY-UNLINKED", player));
    ASSERT_EQ(player.storeTexts.size(), 1u);
    // Only changed statistics are sent, as number and value: 3 is FEET_TRAVELED, 4 is
    // AVERAGE_SPEED, 6 was set to 150 but is held at 100, and 7 comes from SetAchievement. WINS
    // was never set, so number 1 is absent.
    EXPECT_EQ(player.storeTexts[0], "3,2.75;4,7.5;6,100;7,5280;");
    ASSERT_EQ(player.ingameNames.size(), 1u);
    EXPECT_EQ(player.ingameNames[0], "Abi Host");

    shutdown();
    // A last frame after the shutdown is harmless.
    EXPECT_TRUE(runCallbacks());
    // The library stays loaded while the four receivers are locals of this test, so each is taken
    // out, with the pointer and id it was registered under, before it is destroyed.
    unregisterCallback(&authenticated, 101);
    unregisterCallback(&linked, 102);
    unregisterCallback(&received, 301);
    unregisterCallback(&stored, 302);
    service.Stop();
    // The overload with an error code does not throw, so a failed clean-up cannot fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(gameDir, ignored);
}

}  // namespace
