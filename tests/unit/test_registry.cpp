#include <gtest/gtest.h>

#include <string>

#include "Diagnostics.h"
#include "halvaron/HalvaronAPI.h"

namespace {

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
CInterfaceEntry g_olderEntry(CreateOlder, "TestTwice001");
CInterfaceEntry g_newerEntry(CreateNewer, "TestTwice001");

}  // namespace

TEST(InterfaceRegistry, ExactNameGivesTheObjectWithCodeZero) {
    int code = 42;
    EXPECT_EQ(CreateInterface("TestInterface001", &code), &g_first);
    EXPECT_EQ(code, 0);
    code = 42;
    EXPECT_EQ(CreateInterface("TestInterface001", &code), &g_first);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(CreateInterface("TestInterface001", nullptr), &g_first);
}

TEST(InterfaceRegistry, AnyOtherNameGivesNullWithCodeOne) {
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
            EXPECT_EQ(olderAt, nullptr);
        } else if (entry == &g_olderEntry) {
            olderAt = entry;
        }
        ++position;
    }
    EXPECT_NE(newerAt, nullptr);
    EXPECT_NE(olderAt, nullptr);
    EXPECT_EQ(g_firstEntry.m_pNext == nullptr || position > 3, true);

    static CInterfaceEntry runtime(CreateRuntime, "TestRuntime001");
    EXPECT_EQ(g_pInterfaceList, &runtime);
    EXPECT_EQ(CreateInterface("TestRuntime001", &code), &g_runtime);
    EXPECT_EQ(CreateInterface("TestInterface001", &code), &g_first);
}
