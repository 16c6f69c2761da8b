/*
 * Calls the memory tracker's functions directly and checks its records, the guard bytes around
 * blocks and the texts of memory.log and memleaks.log. Failed checks are appended to memory.log as
 * they happen, while the leak report is built from the records still live. Both files have
 * relative names, so the fixture changes the working directory for each test. The tracker's state
 * is global and outlives a test: SetUp insists on zero live blocks, and a test has to release what
 * it allocates. Expected reports are rebuilt from the live records and compared as whole texts.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "MemoryTracker.h"
#include "Platform.h"
#include "TestSupport.h"

// The tracker's functions are driven directly: the test programs keep the system's allocation
// operators, only the shared library replaces them.

namespace {

using testsupport::ReadFile;

// Pads to two digits per address byte: 16 digits in a 64-bit build, 8 in a 32-bit one, as the logs
// print addresses.
std::string Hex(const void* address) {
    char text[32];
    std::snprintf(text, sizeof(text), "%0*" PRIXPTR, static_cast<int>(2 * sizeof(void*)),
                  reinterpret_cast<uintptr_t>(address));
    return text;
}

// Takes the length explicitly, so zero bytes in the memory do not end the text.
std::string Bytes(const void* start, size_t count) {
    return std::string(static_cast<const char*>(start), count);
}

// Appends whole patterns until the length is reached, then cuts: 10 bytes of a 4-byte pattern grow
// to 12 and lose 2. The pattern must not be empty, or the loop would not end.
std::string Repeat(const std::string& pattern, size_t count) {
    std::string out;
    while (out.size() < count) {
        out += pattern;
    }
    return out.substr(0, count);
}

// Spelled in memory order, four bytes repeated to fill 16. None of the bytes is zero, so the
// literals convert to strings in full.
const std::string kFrontGuard = Repeat("\x0D\xF0\xAD\xBA", 16);
const std::string kRearGuard = Repeat("\xDE\xC0\xAD\xDE", 16);
const std::string kHandOut = "\xCE\xFA\xED\xFE";

// Splits at "\r\n". A terminator at the very end adds no empty line, so "a\r\nb\r\n" gives two
// entries.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        // A last line without terminator is kept, so a log that was cut short still shows up in
        // the comparison.
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

class MemoryTracker : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_directory.Path().empty());
        // A block left over from an earlier test would spoil the live counts and appear in the
        // leak reports.
        ASSERT_EQ(g_nLiveUnitCount, 0u);
        // Makes the first log write of each test replace the file instead of appending.
        g_bDeleteMemoryLog = true;
        ResetAllocationOwner();
    }
    void TearDown() override {
        // MemoryTrackerAtExit sets this flag; if it stayed set, the releases in later tests would
        // rewrite the leak report.
        g_bStaticDestructionDone = false;
        ResetAllocationOwner();
    }

    static void* Allocate(size_t size, AllocationType type = ALLOC_NEW,
                          const char* file = "tests/unit/test_memory_tracker.cpp",
                          unsigned line = 42, const char* function = "CTest::Run") {
        return TrackAllocation(file, line, function, type, size);
    }
    static void Release(void* block, AllocationType type = ALLOC_DELETE) {
        TrackDeallocation("test.cpp", 1, "CTest::Release", type, block);
    }
    static std::string MemoryLog() { return ReadFile("memory.log"); }
    // Successful operations write nothing, so a missing file shows that no check has failed.
    static bool MemoryLogExists() { return std::ifstream("memory.log").good(); }

    testsupport::ScopedWorkingDirectory m_directory;
};

TEST_F(MemoryTracker, GuardsAndHandOutPatternByteForByte) {
    // Sizes around every step of the fill: short tails, whole 16-byte stores, large areas.
    for (size_t size : {1, 3, 4, 7, 10, 16, 100, 255, 1000, 4099}) {
        SCOPED_TRACE(size);
        unsigned char* block = static_cast<unsigned char*>(Allocate(size));
        ASSERT_NE(block, nullptr);
        const AllocationUnit* unit = FindAllocationUnit(block);
        ASSERT_NE(unit, nullptr);
        EXPECT_EQ(unit->reportedAddress, block);
        // The caller's address lies 16 bytes behind the real start, after the front guard. With
        // the rear guard the block is 32 bytes larger: size 10 occupies 42.
        EXPECT_EQ(unit->actualAddress, block - 16);
        EXPECT_EQ(unit->reportedSize, size);
        EXPECT_EQ(unit->actualSize, size + 32);
        EXPECT_EQ(Bytes(block - 16, 16), kFrontGuard);
        // Has to be compared before anything is written to the block. The pattern is cut at the
        // end: size 7 holds one whole word and three bytes of the next.
        EXPECT_EQ(Bytes(block, size), Repeat(kHandOut, size));
        EXPECT_EQ(Bytes(block + size, 16), kRearGuard);
        EXPECT_TRUE(ValidateAllocationUnit(unit));
        Release(block);
    }
    EXPECT_EQ(g_nLiveUnitCount, 0u);
    EXPECT_FALSE(MemoryLogExists());
}

TEST_F(MemoryTracker, ZeroBytesBecomeOneAndNullReleaseKeepsTheLabel) {
    void* block = TrackedNew(0, ALLOC_NEW);
    const AllocationUnit* unit = FindAllocationUnit(block);
    ASSERT_NE(unit, nullptr);
    EXPECT_EQ(unit->reportedSize, 1u);
    EXPECT_EQ(unit->actualSize, 33u);

    // Set after the allocation above, because TrackedNew uses up the pending label.
    SetAllocationOwner("kept.cpp", 9, "CKept::Keep");
    TrackedDelete(nullptr, ALLOC_DELETE);
    EXPECT_STREQ(GetAllocationOwner().file, "kept.cpp");
    EXPECT_EQ(GetAllocationOwner().line, 9u);
    // Releasing a real block clears the label, unlike the null release before it.
    TrackedDelete(block, ALLOC_DELETE);
    EXPECT_STREQ(GetAllocationOwner().file, "??");
    EXPECT_EQ(GetAllocationOwner().line, 0u);
    EXPECT_STREQ(GetAllocationOwner().function, "??");
    EXPECT_FALSE(MemoryLogExists());
}

// One damaged guard word gives one report line and the block's seven description lines.
TEST_F(MemoryTracker, DamagedGuardsAreReportedWithTheBlockDescription) {
    struct Case {
        const char* name;
        int offset;  // from the caller's first byte
        size_t count;
        const char* line;
        // Counts damaged 4-byte words, not bytes: one changed byte spoils one word, the 16 bytes
        // of the whole front guard spoil four.
        int reports;
    } cases[] = {
        {"one byte behind", 10, 1,
         "A memory allocation unit was corrupt because of an overrun:", 1},
        {"one byte in front", -1, 1,
         "A memory allocation unit was corrupt because of an underrun:", 1},
        {"whole front guard", -16, 16,
         "A memory allocation unit was corrupt because of an underrun:", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove("memory.log");
        unsigned char* block = static_cast<unsigned char*>(Allocate(10));
        const AllocationUnit* unit = FindAllocationUnit(block);
        ASSERT_NE(unit, nullptr);
        // Copied now, because the record goes back to the pool when the block is released.
        const uint32_t number = unit->allocationNumber;
        std::memset(block + c.offset, 0x55, c.count);
        EXPECT_FALSE(ValidateAllocationUnit(unit));
        // Starts the log afresh, so that only what Release writes is compared below.
        std::remove("memory.log");

        std::vector<std::string> expected;
        for (int i = 0; i < c.reports; ++i) {
            expected.push_back(c.line);
            expected.push_back("  Address (reported):   " + Hex(block));
            expected.push_back("  Address (actual)  :   " + Hex(block - 16));
            expected.push_back("  Size (reported)   : 0x0000000A (        10 bytes     )");
            // 10 bytes plus two guards of 16. The 42 in the owner line is the line number passed
            // by Allocate and only happens to be equal.
            expected.push_back("  Size (actual)     : 0x0000002A (        42 bytes     )");
            expected.push_back("  Owner             : test_memory_tracker.cpp(42)::CTest::Run");
            expected.push_back("  Allocation type   : new");
            expected.push_back("  Allocation number : " + std::to_string(number));
        }
        // Damage is reported but does not stop the release: the live count is back to zero
        // afterwards.
        Release(block);
        std::string log = MemoryLog();
        EXPECT_EQ(Lines(log), expected);
        EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
        EXPECT_EQ(g_nLiveUnitCount, 0u);
    }
}

TEST_F(MemoryTracker, ReleasesOfUnknownAddressesFreeNothing) {
    unsigned char* block = static_cast<unsigned char*>(Allocate(24));
    // Blocks are found by their exact start address; one byte further in is unknown, and the block
    // stays live.
    Release(block + 1);  // not the start of a block
    EXPECT_EQ(g_nLiveUnitCount, 1u);
    Release(block);
    // The first release removed the record, so the second is treated like an address that was
    // never handed out.
    Release(block);  // twice
    int local = 0;
    Release(&local);  // never handed out
    EXPECT_EQ(g_nLiveUnitCount, 0u);
    const std::string line = "Request to deallocate RAM that was never allocated\r\n";
    EXPECT_EQ(MemoryLog(), line + line + line);
    EXPECT_STREQ(GetAllocationOwner().file, "??");
}

TEST_F(MemoryTracker, MismatchedReleaseFreesTheBlockAndWritesNothing) {
    void* array = Allocate(40, ALLOC_NEW_ARRAY);
    void* scalar = Allocate(40, ALLOC_NEW);
    EXPECT_STREQ(AllocationTypeName(FindAllocationUnit(array)->allocationType), "new[]");
    // The record is found by address, so a release of the other kind still frees the block.
    Release(array, ALLOC_DELETE);
    Release(scalar, ALLOC_DELETE_ARRAY);
    EXPECT_EQ(FindAllocationUnit(array), nullptr);
    EXPECT_EQ(FindAllocationUnit(scalar), nullptr);
    EXPECT_EQ(g_nLiveUnitCount, 0u);
    EXPECT_FALSE(MemoryLogExists());
}

TEST_F(MemoryTracker, FailedAttemptConsumesAnAllocationNumber) {
    // The first size is the smallest whose total no longer fits 32 bits: UINT32_MAX - 31 + 32 is
    // exactly 2^32, which would wrap to 0.
    std::vector<size_t> sizes = {size_t{UINT32_MAX - 31}, size_t{UINT32_MAX}};
    if (sizeof(size_t) > 4) {
        // The low 32 bits of 2^40 are zero, so a size cut to 32 bits before the check would pass
        // for a tiny request.
        sizes.push_back(static_cast<size_t>(uint64_t{1} << 40));
    }
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        std::remove("memory.log");
        const uint32_t before = g_nAllocationNumber;
        SetAllocationOwner("owner.cpp", 3, "COwner::Make");
        EXPECT_EQ(TrackedNewNothrow(size, ALLOC_NEW), nullptr);
        EXPECT_EQ(g_nAllocationNumber, before + 1);
        EXPECT_EQ(g_nLiveUnitCount, 0u);
        // The failed attempt uses up the label too, so it cannot end up on an unrelated later
        // block.
        EXPECT_STREQ(GetAllocationOwner().file, "??");
        EXPECT_EQ(MemoryLog(), "Request for allocation failed. Out of memory.\r\n");

        void* block = Allocate(8);
        EXPECT_EQ(FindAllocationUnit(block)->allocationNumber, before + 2);
        Release(block);
    }
}

// At namespace scope because a new-handler is a plain function without arguments and has no other
// way to report its calls.
int g_handlerCalls = 0;

// Called twice, then gives up, so that the operator throws.
void GiveUpAfterTwoCalls() {
    if (++g_handlerCalls == 2) {
        // With no handler installed the operator has nothing left to try and throws after its next
        // failure.
        std::set_new_handler(nullptr);
    }
}

TEST_F(MemoryTracker, OperatorNewRetriesThroughTheNewHandlerThenThrows) {
    const uint32_t before = g_nAllocationNumber;
    g_handlerCalls = 0;
    std::set_new_handler(GiveUpAfterTwoCalls);
    EXPECT_THROW(TrackedNew(size_t{UINT32_MAX}, ALLOC_NEW), std::bad_alloc);
    EXPECT_EQ(g_handlerCalls, 2);
    // Three attempts: fail, first handler call, fail, second handler call, fail and throw. Each
    // attempt takes a number and writes a line.
    EXPECT_EQ(g_nAllocationNumber, before + 3);
    const std::string line = "Request for allocation failed. Out of memory.\r\n";
    EXPECT_EQ(MemoryLog(), line + line + line);

    // No handler is installed any more, so the nothrow form makes a single attempt and returns
    // null.
    EXPECT_EQ(TrackedNewNothrow(size_t{UINT32_MAX}, ALLOC_NEW_ARRAY), nullptr);
    EXPECT_EQ(g_nAllocationNumber, before + 4);
    EXPECT_EQ(g_nLiveUnitCount, 0u);
}

TEST_F(MemoryTracker, PoolGrowsBy256RecordsAndIsReleasedWithTheLastOne) {
    // Releasing blocks does not give the pool back, so earlier tests may have left some of it
    // behind.
    WriteLeakReport();  // no record left: releases the pool
    ASSERT_EQ(g_nPoolBlockCount, 0u);
    ASSERT_EQ(g_pUnitPool, nullptr);

    std::vector<void*> blocks;
    for (int i = 0; i < 256; ++i) {
        blocks.push_back(Allocate(8));
    }
    EXPECT_EQ(g_nPoolBlockCount, 1u);
    // All 256 records are in use, so the free list is empty and the next allocation has to add a
    // pool block.
    EXPECT_EQ(g_pUnitPool, nullptr);
    // Records are handed out in address order from the block's start.
    EXPECT_EQ(FindAllocationUnit(blocks[0]), g_ppPoolBlocks[0]);
    // The 256th record is the last of the first block, at index 255.
    EXPECT_EQ(FindAllocationUnit(blocks[255]), g_ppPoolBlocks[0] + 255);

    blocks.push_back(Allocate(8));
    EXPECT_EQ(g_nPoolBlockCount, 2u);
    EXPECT_EQ(FindAllocationUnit(blocks[256]), g_ppPoolBlocks[1]);
    // The new block's first record went to the 257th allocation; the free list starts at its
    // second.
    EXPECT_EQ(g_pUnitPool, g_ppPoolBlocks[1] + 1);
    EXPECT_EQ(g_nLiveUnitCount, 257u);

    // A released record is reused at once.
    AllocationUnit* released = FindAllocationUnit(blocks[10]);
    Release(blocks[10]);
    // A released record goes to the head of the free list, where the next allocation takes it.
    EXPECT_EQ(g_pUnitPool, released);
    blocks[10] = Allocate(8);
    EXPECT_EQ(FindAllocationUnit(blocks[10]), released);

    WriteLeakReport();  // records left: the pool stays
    EXPECT_EQ(g_nPoolBlockCount, 2u);
    for (void* block : blocks) {
        Release(block);
    }
    EXPECT_EQ(g_nLiveUnitCount, 0u);
    // Even with every record free the pool keeps its size; the report written next releases it.
    EXPECT_EQ(g_nPoolBlockCount, 2u);
    WriteLeakReport();
    EXPECT_EQ(g_nPoolBlockCount, 0u);
    EXPECT_EQ(g_ppPoolBlocks, nullptr);
    EXPECT_EQ(g_pUnitPool, nullptr);

    void* again = Allocate(8);  // the pool is built anew
    EXPECT_EQ(g_nPoolBlockCount, 1u);
    Release(again);
    EXPECT_FALSE(MemoryLogExists());
}

TEST_F(MemoryTracker, FormatsSizesAndNumbersAtTheirBorders) {
    struct Case {
        uint32_t value;
        const char* commas;
        // The number is right-aligned to ten columns, and longer ones widen the text. K applies
        // only above 1024 and M only above 1048576: 1024 stays in bytes, 1025 becomes 1.00K, and
        // 1048576 still reads 1024.00K.
        const char* size;
    } cases[] = {
        {0, "0", "         0 bytes     "},
        {999, "999", "       999 bytes     "},
        {1000, "1,000", "     1,000 bytes     "},
        {1024, "1,024", "     1,024 bytes     "},
        {1025, "1,025", "     1,025 (   1.00K)"},
        {999999, "999,999", "   999,999 ( 976.56K)"},
        {1000000, "1,000,000", " 1,000,000 ( 976.56K)"},
        {1048576, "1,048,576", " 1,048,576 (1024.00K)"},
        {1048577, "1,048,577", " 1,048,577 (   1.00M)"},
        {4294967295u, "4,294,967,295", "4,294,967,295 (4096.00M)"},
    };
    // printf takes its decimal separator from the current locale, so a decimal comma could turn
    // 1.00K into 1,00K.
    testsupport::InBothLocales([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.value);
            EXPECT_STREQ(FormatWithCommas(c.value).text, c.commas);
            EXPECT_STREQ(FormatMemorySize(c.value).text, c.size);
        }
    });
}

TEST_F(MemoryTracker, OwnerFileNamesLoseTheirDirectories) {
    const std::string longName(300, 'f');
    struct Case {
        const char* file;
        const char* recorded;
    } cases[] = {
        {"src/shared/Event.cpp", "Event.cpp"},
        {"..\\..\\src\\shared\\Event.cpp", "Event.cpp"},
        {"C:/work\\src/Event.cpp", "src/Event.cpp"},  // the last '\' wins over any '/'
        {"Event.cpp", "Event.cpp"},
        {"src/", ""},
        {nullptr, "??"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recorded);
        void* block = TrackAllocation(c.file, 7, "CEvent::CEvent", ALLOC_NEW, 4);
        const AllocationUnit* unit = FindAllocationUnit(block);
        EXPECT_STREQ(unit->ownerFile, c.recorded);
        EXPECT_STREQ(unit->ownerFunction, "CEvent::CEvent");
        EXPECT_EQ(unit->ownerLine, 7u);
        Release(block);
    }
    // Texts longer than 255 characters are cut; a missing function is "??".
    void* block = TrackAllocation(longName.c_str(), 1, longName.c_str(), ALLOC_NEW, 4);
    // Comparing as strings also checks that the shortened text is terminated.
    EXPECT_EQ(std::string(FindAllocationUnit(block)->ownerFile), longName.substr(0, 255));
    EXPECT_EQ(std::string(FindAllocationUnit(block)->ownerFunction), longName.substr(0, 255));
    Release(block);
    block = TrackAllocation("a.cpp", 1, nullptr, ALLOC_NEW, 4);
    EXPECT_STREQ(FindAllocationUnit(block)->ownerFunction, "??");
    Release(block);

    // This format pads the line number to five digits, and longer numbers are kept whole. The
    // damage reports in memory.log print it unpadded.
    EXPECT_STREQ(FormatOwner("..\\..\\src\\shared\\Event.cpp", 7, "CEvent::CEvent").text,
                 "Event.cpp(00007)::CEvent::CEvent");
    EXPECT_STREQ(FormatOwner("src/shared/Event.cpp", 123456, "F").text, "Event.cpp(123456)::F");
    EXPECT_STREQ(FormatOwner("??", 0, "??").text, "?\?(00000)::?\?");
}

TEST_F(MemoryTracker, LabelsBelongToTheThreadThatSetThem) {
    SetAllocationOwner("game.cpp", 11, "CGame::Frame");
    const AllocationUnit* other = nullptr;
    void* otherBlock = nullptr;
    // Allocates without setting a label of its own; seeing "game.cpp" there would mean that the
    // threads share one.
    std::thread thread([&] {
        otherBlock = TrackedNew(16, ALLOC_NEW);
        other = FindAllocationUnit(otherBlock);
    });
    thread.join();
    ASSERT_NE(other, nullptr);
    EXPECT_STREQ(other->ownerFile, "??");
    EXPECT_EQ(other->ownerLine, 0u);
    EXPECT_STREQ(other->ownerFunction, "??");
    EXPECT_STREQ(GetAllocationOwner().file, "game.cpp");  // still pending here

    // The first allocation takes the pending label and clears it, so the second is recorded
    // without an owner.
    void* labelled = TrackedNew(16, ALLOC_NEW);
    void* unlabelled = TrackedNew(16, ALLOC_NEW);
    EXPECT_STREQ(FindAllocationUnit(labelled)->ownerFile, "game.cpp");
    EXPECT_EQ(FindAllocationUnit(labelled)->ownerLine, 11u);
    EXPECT_STREQ(FindAllocationUnit(labelled)->ownerFunction, "CGame::Frame");
    EXPECT_STREQ(FindAllocationUnit(unlabelled)->ownerFile, "??");

    SetAllocationOwner(nullptr, 5, nullptr);
    void* nullLabel = TrackedNew(16, ALLOC_NEW);
    EXPECT_STREQ(FindAllocationUnit(nullLabel)->ownerFile, "??");
    EXPECT_EQ(FindAllocationUnit(nullLabel)->ownerLine, 5u);
    for (void* block : {otherBlock, labelled, unlabelled, nullLabel}) {
        TrackedDelete(block, ALLOC_DELETE);
    }
}

TEST_F(MemoryTracker, AlignedBlocksAreGuardedAndReleased) {
    for (size_t alignment : {32, 64, 4096}) {
        SCOPED_TRACE(alignment);
        unsigned char* block = static_cast<unsigned char*>(TrackedNew(100, ALLOC_NEW, alignment));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignment, 0u);
        const AllocationUnit* unit = FindAllocationUnit(block);
        ASSERT_NE(unit, nullptr);
        // The front guard sits directly before the aligned address, so the actual address is not
        // itself aligned to 32 or more. The recorded size counts only the block and its guards,
        // 100 + 32, and no padding.
        EXPECT_EQ(unit->actualAddress, block - 16);
        EXPECT_EQ(unit->actualSize, 132u);
        EXPECT_EQ(Bytes(block - 16, 16), kFrontGuard);
        EXPECT_EQ(Bytes(block + 100, 16), kRearGuard);
        // Overrunning the area by even one byte would damage the rear guard, and the release would
        // then write a log.
        std::memset(block, 0, 100);  // the whole area is usable
        TrackedDelete(block, ALLOC_DELETE);
    }
    EXPECT_EQ(g_nLiveUnitCount, 0u);
    EXPECT_FALSE(MemoryLogExists());
}

TEST_F(MemoryTracker, TwoThreadsShareTheTables) {
    // Each thread releases only its own blocks, so what they contend for is the tracker's shared
    // state. The sizes run from 0 to 299 and so include the zero-byte case.
    auto churn = [] {
        for (int i = 0; i < 20000; ++i) {
            void* block = TrackedNew(static_cast<size_t>(i % 300), ALLOC_NEW_ARRAY);
            TrackedDelete(block, ALLOC_DELETE_ARRAY);
        }
    };
    std::thread first(churn);
    std::thread second(churn);
    first.join();
    second.join();
    // An update lost between the threads would leave a wrong count or a release of an unknown
    // address.
    EXPECT_EQ(g_nLiveUnitCount, 0u);
    EXPECT_FALSE(MemoryLogExists());
}

// ---- "memory.log" -------------------------------------------------------------------------------

TEST_F(MemoryTracker, MemoryLogReplacesAnOldFileOnceThenAppends) {
    std::ofstream("memory.log") << "left by an earlier run\r\n";
    WriteMemoryLog("first %d", 1);
    WriteMemoryLog("second");
    EXPECT_EQ(MemoryLog(), "first 1\r\nsecond\r\n");

    WriteMemoryLog("%s", std::string(3000, 'a').c_str());  // cut at 2047 characters
    // The line end is added after the cut, so the next message still starts on its own line.
    EXPECT_EQ(MemoryLog(), "first 1\r\nsecond\r\n" + std::string(2047, 'a') + "\r\n");
}

TEST_F(MemoryTracker, StartStepDeletesTheOldMemoryLogOnce) {
    std::ofstream("memory.log") << "old";
    Init_g_bDeleteMemoryLog();
    EXPECT_FALSE(MemoryLogExists());
    EXPECT_FALSE(g_bDeleteMemoryLog);
    // Written in binary mode, because text mode on Windows would turn "\r\n" into "\r\r\n".
    std::ofstream("memory.log", std::ios::binary) << "kept\r\n";
    // The first call cleared the flag, so this one has to leave the new file alone.
    Init_g_bDeleteMemoryLog();
    WriteMemoryLog("more");
    EXPECT_EQ(MemoryLog(), "kept\r\nmore\r\n");
}

TEST_F(MemoryTracker, FailedChecksBreakOnlyUnderADebugger) {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    int local = 0;
    // Fixes the answer to "no debugger", so that the result is the same when the tests themselves
    // run under one.
    PlatformTesting::SetDebuggerPresent(0);
    Release(&local);
    EXPECT_EQ(MemoryLog(), "Request to deallocate RAM that was never allocated\r\n");
#if !defined(_WIN32)
    // On Windows the break is a breakpoint exception, which Wine hands to its debugger.
    EXPECT_EXIT(
        {
            PlatformTesting::SetDebuggerPresent(1);
            Release(&local);
        },
        ::testing::KilledBySignal(SIGTRAP), "");
#endif
    PlatformTesting::SetDebuggerPresent(-1);
}

// ---- the leak report ----------------------------------------------------------------------------

const char* const kTableHeader64 =
    "Alloc.   Addr               Size       Addr               Size                        "
    "BreakOn BreakOn              \r\n"
    "Number Reported           Reported    Actual             Actual     Unused    Method  "
    "Dealloc Realloc Allocated by \r\n"
    "------ ------------------ ---------- ------------------ ---------- ---------- -------- "
    "------- ------- --------------------------------------------------- \r\n";
// The two address columns are 10 characters wide instead of 18, for eight hex digits behind "0x"
// instead of sixteen.
const char* const kTableHeader32 =
    "Alloc.   Addr       Size       Addr       Size                        BreakOn BreakOn      "
    "        \r\n"
    "Number Reported   Reported    Actual     Actual     Unused    Method  Dealloc Realloc "
    "Allocated by \r\n"
    "------ ---------- ---------- ---------- ---------- ---------- -------- ------- ------- "
    "--------------------------------------------------- \r\n";

// One expected line of the leak table. The record is read when the text is built, so its block
// must still be live then.
struct ExpectedRow {
    const AllocationUnit* unit;
    // Bytes that still hold the hand-out pattern, counted in whole 4-byte words.
    uint32_t unused;
    std::string owner;
};

std::string Row(const ExpectedRow& row) {
    const AllocationUnit* unit = row.unit;
    char size[16];
    char actualSize[16];
    char unused[16];
    char number[16];
    std::snprintf(number, sizeof(number), "%06u", unit->allocationNumber);
    std::snprintf(size, sizeof(size), "%08X", unit->reportedSize);
    std::snprintf(actualSize, sizeof(actualSize), "%08X", unit->actualSize);
    std::snprintf(unused, sizeof(unused), "%08X", row.unused);
    std::string method = AllocationTypeName(unit->allocationType);
    // Pads the name to the column's width of eight; "new" gets five spaces.
    method.resize(8, ' ');
    return std::string(number) + " 0x" + Hex(unit->reportedAddress) + " 0x" + size + " 0x" +
           Hex(unit->actualAddress) + " 0x" + actualSize + " 0x" + unused + " " + method +
           "    N       N    " + row.owner + "\r\n";
}

// Bits 4 to 15 of the address choose one of 4096 chains: 0x12345 gives 0x234. This has to agree
// with the tracker's own table, or the rows would be expected in the wrong order.
unsigned Chain(const void* address) {
    return (reinterpret_cast<uintptr_t>(address) >> 4) & 0xFFF;
}

// The whole report with the date line checked apart.
std::string ExpectedReport(std::vector<ExpectedRow> rows) {
    // 132 characters with the blanks at both ends, as wide as the date line between the two rules.
    const std::string rule = " " + std::string(130, '-') + " \r\n";
    std::string report = rule + "DATE\r\n" + rule + "\r\n\r\n";
    // Without leaks the report ends after one sentence and has no table header.
    if (rows.empty()) {
        return report + "Congratulations! No memory leaks found!\r\n\r\n";
    }
    report += std::to_string(rows.size()) + (rows.size() == 1 ? " memory leak" : " memory leaks") +
              " found:\r\n\r\n";
    report += sizeof(void*) == 8 ? kTableHeader64 : kTableHeader32;
    // By chain; within a chain the later allocation first.
    std::stable_sort(rows.begin(), rows.end(), [](const ExpectedRow& a, const ExpectedRow& b) {
        unsigned chainA = Chain(a.unit->reportedAddress);
        unsigned chainB = Chain(b.unit->reportedAddress);
        if (chainA != chainB) {
            return chainA < chainB;
        }
        // Higher numbers first, as in a table that puts each new record at the head of its chain.
        return a.unit->allocationNumber > b.unit->allocationNumber;
    });
    for (const ExpectedRow& row : rows) {
        report += Row(row);
    }
    return report;
}

// Checks the second line, which holds the current time, against a pattern and replaces it with
// "DATE", so that the rest can be compared exactly.
std::string ReportWithoutDate() {
    std::string report = ReadFile("memleaks.log");
    size_t start = report.find("\r\n") + 2;
    size_t end = report.find("\r\n", start);
    // If no line end is found, npos + 2 wraps round to 1, which the first test catches. The text
    // is returned unchanged and the caller's comparison then shows it.
    if (start < 2 || end == std::string::npos) {
        return report;
    }
    const std::string date = report.substr(start, end - start);
    static const std::regex kDate(
        "\\| {42}Memory leak report for:  "
        "(0[1-9]|1[0-2])/[0-3][0-9]/[0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] {44}\\|");
    // The parts add up: bar 1, blanks 42, title 25, date and time 19, blanks 44, bar 1.
    EXPECT_EQ(date.size(), 132u);
    EXPECT_TRUE(std::regex_match(date, kDate)) << date;
    return report.replace(start, end - start, "DATE");
}

TEST_F(MemoryTracker, LeakReportWithoutLeaks) {
    WriteLeakReport();
    EXPECT_EQ(ReportWithoutDate(), ExpectedReport({}));
}

TEST_F(MemoryTracker, LeakReportWithOneAndTwoLeaks) {
    SetAllocationOwner("..\\game\\src\\shared\\Event.cpp", 7, "CEvent::CEvent");
    // Left unwritten, its 10 bytes hold two whole pattern words, so 8 count as unused; the two
    // bytes at the end do not count.
    unsigned char* first = static_cast<unsigned char*>(TrackedNew(10, ALLOC_NEW));
    WriteLeakReport();
    EXPECT_EQ(ReportWithoutDate(),
              ExpectedReport({{FindAllocationUnit(first), 8, "Event.cpp(00007)::CEvent::CEvent"}}));

    unsigned char* second = static_cast<unsigned char*>(TrackedNew(64, ALLOC_NEW_ARRAY));
    std::memset(second, 0, 64);  // every byte written: nothing unused
    // Changes one byte of the second word, which makes that whole word used and leaves 4 unused
    // bytes.
    first[4] = 0;                // one of the two whole words written
    WriteLeakReport();
    EXPECT_EQ(ReportWithoutDate(),
              ExpectedReport({{FindAllocationUnit(first), 4, "Event.cpp(00007)::CEvent::CEvent"},
                              {FindAllocationUnit(second), 0, "?\?(00000)::?\?"}}));
    TrackedDelete(first, ALLOC_DELETE);
    TrackedDelete(second, ALLOC_DELETE_ARRAY);
}

TEST_F(MemoryTracker, LeakReportOrdersRowsByChainThenLatestFirst) {
    // Enough blocks that some share a chain and the chains are not in allocation order.
    std::vector<void*> blocks;
    std::vector<ExpectedRow> rows;
    for (int i = 0; i < 40; ++i) {
        // Sizes from 8 to 944, all multiples of four, so every byte of these unwritten blocks
        // counts as unused.
        blocks.push_back(Allocate(static_cast<size_t>(8 + 24 * i)));
    }
    for (void* block : blocks) {
        const AllocationUnit* unit = FindAllocationUnit(block);
        rows.push_back(
            {unit, (unit->reportedSize / 4) * 4, "test_memory_tracker.cpp(00042)::CTest::Run"});
    }
    WriteLeakReport();
    EXPECT_EQ(ReportWithoutDate(), ExpectedReport(rows));
    for (void* block : blocks) {
        Release(block);
    }
}

TEST_F(MemoryTracker, AfterTheExitStepEveryReleaseRewritesTheReport) {
    void* kept = Allocate(10);
    void* last = Allocate(20, ALLOC_NEW_ARRAY);
    // Writes the report with both blocks in it and sets the flag that makes later releases write
    // it again.
    MemoryTrackerAtExit();
    EXPECT_TRUE(g_bStaticDestructionDone);
    EXPECT_THAT(ReadFile("memleaks.log"), ::testing::HasSubstr("2 memory leaks found:\r\n"));

    Release(kept);
    EXPECT_EQ(ReportWithoutDate(),
              ExpectedReport(
                  {{FindAllocationUnit(last), 20, "test_memory_tracker.cpp(00042)::CTest::Run"}}));
    // One record is still live, so the rewritten report must not release the pool.
    EXPECT_NE(g_nPoolBlockCount, 0u);

    // With the last block gone the report finds no leaks and the pool is released along with it.
    Release(last, ALLOC_DELETE_ARRAY);
    EXPECT_EQ(ReportWithoutDate(), ExpectedReport({}));
    EXPECT_EQ(g_nPoolBlockCount, 0u);
    EXPECT_EQ(g_pUnitPool, nullptr);
    EXPECT_FALSE(MemoryLogExists());
}

TEST_F(MemoryTracker, LeakReportIsSkippedWhenTheFileCannotBeOpened) {
    // A directory of that name makes opening the file for writing fail, whatever rights the user
    // has.
    ASSERT_TRUE(std::filesystem::create_directory("memleaks.log"));  // a directory in its place
    void* block = Allocate(10);
    WriteLeakReport();
    // The skipped report leaves the records alone, so the block can still be released normally.
    EXPECT_EQ(g_nLiveUnitCount, 1u);
    Release(block);
    WriteLeakReport();
    EXPECT_NE(g_nPoolBlockCount, 0u) << "the pool is released only with a written report";
    std::filesystem::remove("memleaks.log");
}

}  // namespace
