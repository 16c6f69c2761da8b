/*
 * Checks how CreateInterface finds an object by name in the linked list of CInterfaceEntry
 * records. Records defined here join the library's own during static initialization, each at the
 * head of the list, so the search meets the latest one first. The tests look names up through
 * CreateInterface and also walk g_pInterfaceList directly to confirm the order that explains the
 * results.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Diagnostics.h"
#include "HalvaronUser.h"
#include "halvaron/HalvaronAPI.h"
#include "halvaronuserstats.h"

namespace {

// Only the addresses of these matter: each factory returns a different one, which tells the tests
// which record was used.
int g_first;
int g_older;
int g_newer;
int g_runtime;

void* CreateFirst() {
    return &g_first;
}
void* CreateOlder() {
    return &g_older;
}
void* CreateNewer() {
    return &g_newer;
}
void* CreateRuntime() {
    return &g_runtime;
}

// Linked in this order while the test program loads.
CInterfaceEntry g_firstEntry(CreateFirst, "TestInterface001");
// Two records share one name on purpose, so that a lookup has to choose between them.
CInterfaceEntry g_olderEntry(CreateOlder, "TestTwice001");
CInterfaceEntry g_newerEntry(CreateNewer, "TestTwice001");

}  // namespace

TEST(InterfaceRegistry, ExactNameGivesTheObjectWithCodeZero) {
    // 42 is neither of the two codes, so a call that left the code untouched would be noticed.
    int code = 42;
    EXPECT_EQ(CreateInterface("TestInterface001", &code), &g_first);
    EXPECT_EQ(code, 0);
    code = 42;
    EXPECT_EQ(CreateInterface("TestInterface001", &code), &g_first);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(CreateInterface("TestInterface001", nullptr), &g_first);
}

TEST(InterfaceRegistry, AnyOtherNameGivesNullWithCodeOne) {
    // Near misses of a registered name: other case, one character short or long, a blank at either
    // end, a bare prefix. A null name must fail in the same way and not crash.
    const char* names[] = {"testinterface001",
                           "TESTINTERFACE001",
                           "TestInterface00",
                           "TestInterface0011",
                           " TestInterface001",
                           "TestInterface001 ",
                           "",
                           "Test",
                           nullptr};
    for (const char* name : names) {
        int code = 42;
        EXPECT_EQ(CreateInterface(name, &code), nullptr) << (name ? name : "(null)");
        EXPECT_EQ(code, 1) << (name ? name : "(null)");
        EXPECT_EQ(CreateInterface(name, nullptr), nullptr) << (name ? name : "(null)");
    }
}

// The library's own records: the statistics record is linked in after the user record, so it
// comes first; only the exact names reach them.
TEST(InterfaceRegistry, LibraryRecordsGiveTheTwoObjects) {
    std::vector<std::string> libraryNames;
    for (const CInterfaceEntry* entry = g_pInterfaceList; entry; entry = entry->m_pNext) {
        const std::string name = entry->m_pszVersion;
        // The records of this file share the list, and C++ does not fix the order of static
        // initialization between source files. Keeping only the names with this eight-letter
        // prefix makes the check independent of where the test records landed.
        if (name.compare(0, 8, "Halvaron") == 0) {
            libraryNames.push_back(name);
            if (name == "HalvaronUserStats001") {
                ASSERT_NE(entry->m_pNext, nullptr);
                EXPECT_STREQ(entry->m_pNext->m_pszVersion, "HalvaronUser001");
            }
        }
    }
    EXPECT_EQ(libraryNames, (std::vector<std::string>{"HalvaronUserStats001", "HalvaronUser001"}));

    int code = 42;
    // The cast gives the address of the interface part, which under multiple inheritance need not
    // be the address of the whole object.
    EXPECT_EQ(CreateInterface("HalvaronUser001", &code),
              static_cast<IHalvaronUser*>(&g_HalvaronUser));
    EXPECT_EQ(code, 0);
    code = 42;
    EXPECT_EQ(CreateInterface("HalvaronUserStats001", &code),
              static_cast<IHalvaronUserStats*>(&g_HalvaronUserStats));
    EXPECT_EQ(code, 0);
    for (const char* name : {"halvaronuser001", "HALVARONUSER001", "HalvaronUser00",
                             "HalvaronUser0011", "HalvaronUser01", "halvaronuserstats001",
                             "HalvaronUserStats00", "HalvaronUserStats0011"}) {
        code = 42;
        EXPECT_EQ(CreateInterface(name, &code), nullptr) << name;
        EXPECT_EQ(code, 1) << name;
    }
}

TEST(InterfaceRegistry, LastLinkedComesFirstAndWins) {
    int code = 42;
    EXPECT_EQ(CreateInterface("TestTwice001", &code), &g_newer);
    EXPECT_EQ(code, 0);
    // Each record links itself in at the head.
    const CInterfaceEntry* newerAt = nullptr;
    const CInterfaceEntry* olderAt = nullptr;
    int position = 0;
    for (const CInterfaceEntry* entry = g_pInterfaceList; entry; entry = entry->m_pNext) {
        if (entry == &g_newerEntry) {
            newerAt = entry;
            // The newer record must be met first, so the older one cannot have been seen yet.
            EXPECT_EQ(olderAt, nullptr);
        } else if (entry == &g_olderEntry) {
            olderAt = entry;
        }
        ++position;
    }
    EXPECT_NE(newerAt, nullptr);
    EXPECT_NE(olderAt, nullptr);
    // This file's three records and the library's two.
    EXPECT_EQ(position, 5);
    EXPECT_EQ(g_newerEntry.m_pNext, &g_olderEntry);
    EXPECT_EQ(g_olderEntry.m_pNext, &g_firstEntry);

    // Static, because the list keeps pointing at the record after the test returns. It is linked
    // when control first gets here, after the count above was taken.
    static CInterfaceEntry runtime(CreateRuntime, "TestRuntime001");
    EXPECT_EQ(g_pInterfaceList, &runtime);
    EXPECT_EQ(CreateInterface("TestRuntime001", &code), &g_runtime);
    EXPECT_EQ(CreateInterface("TestInterface001", &code), &g_first);
}
