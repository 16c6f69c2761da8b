/*
 * Exercises a callback manager that queues results with Post and hands them to registered objects
 * in RunCallbacks: order of delivery, list changes made from inside a callback, refusal of nested
 * or parallel calls, and release of the data blocks. To see releases, the program replaces the
 * global operator new and delete; delete passes its pointer to Record, which notes blocks carrying
 * a mark word. The fixture zeroes the release count and turns recording on for the length of a
 * test, which then compares the Recorders' shared log and the release list with what it expects.
 * Tests that go through the HalvaronAPI functions share one global manager and so unregister their
 * objects before they end.
 */
#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "HalvaronCallbacks.h"
#include "MemoryTracker.h"
#include "Platform.h"

// Releases of the tests' data blocks are recorded here, so that the tests see which blocks the
// manager released and in which order.
namespace {
// Written into the first word of a test block so that Record can tell it from the other memory
// that passes through operator delete.
const unsigned kBlockMark = 0xB10CB10Cu;

// The data posted as a result. It has no destructor, so freeing it as raw memory loses nothing.
struct Block {
    unsigned mark;
    int value;
};

// Atomic because operator delete runs on whichever thread frees memory, including threads the
// tests start. Off outside a test body, so that frees made by the framework and the fixture's own
// members are not looked at.
std::atomic<bool> g_recording{false};
// A plain array, since a container growing here would allocate and free inside operator delete and
// enter Record again.
void* g_released[64];
const char* g_releasedBy[64];  // the function text of each release's label
// Keeps counting past the 64 slots; the test of the waiting bound reads 65539 from it.
std::atomic<int> g_releasedCount{0};

// The size of a block from malloc, as its C library knows it.
size_t UsableSize(void* pointer) {
#if defined(_WIN32)
    return _msize(pointer);
#else
    return malloc_usable_size(pointer);
#endif
}

// Called before free, while the memory can still be read. The order of the conditions matters: the
// size is checked before the mark is read, because a smaller block, such as one of a single byte,
// would be read past its end.
void Record(void* pointer) {
    if (pointer && g_recording && UsableSize(pointer) >= sizeof(Block) &&
        static_cast<Block*>(pointer)->mark == kBlockMark) {
        // Cleared so that a later allocation at this address, which may leave the word unwritten,
        // is not taken for a test block when it is freed.
        static_cast<Block*>(pointer)->mark = 0;
        // The atomic increment gives each releasing thread a slot of its own; from the 65th
        // release on only the count grows.
        int slot = g_releasedCount++;
        if (slot < 64) {
            g_released[slot] = pointer;
            // Read at the moment of the delete, so it names the function whose label was in force
            // when the block was released.
            g_releasedBy[slot] = GetAllocationOwner().function;
        }
    }
}
}  // namespace

// Never inlined: inlined into a caller, the compiler sees a block from `new` reach `free`.
__attribute__((noinline)) void* operator new(std::size_t size) {
    // malloc(0) may return null without being out of memory, so an empty request asks for one byte
    // and null is left to mean failure.
    if (void* memory = std::malloc(size ? size : 1)) {
        return memory;
    }
    throw std::bad_alloc();
}
// Both this form and the sized one below must be replaced: the compiler chooses between them, and
// a release through an unreplaced one would go unrecorded. The default array forms forward to
// these.
__attribute__((noinline)) void operator delete(void* pointer) noexcept {
    Record(pointer);
    std::free(pointer);
}
__attribute__((noinline)) void operator delete(void* pointer, std::size_t) noexcept {
    Record(pointer);
    std::free(pointer);
}

namespace {

// Ownership goes to the manager with Post. The tests never delete a block themselves, so a release
// in the list is the manager's doing.
void* NewBlock(int value) {
    SET_ALLOCATION_OWNER();
    return new Block{kBlockMark, value};
}

// One call of OnCallback: which object, which block's value.
struct Call {
    std::string object;
    int value;
    // Lets EXPECT_EQ compare whole call logs; the output operator below shows a mismatch as text
    // such as a:1.
    bool operator==(const Call& other) const {
        return object == other.object && value == other.value;
    }
};

std::ostream& operator<<(std::ostream& out, const Call& call) {
    return out << call.object << ":" << call.value;
}

// A callback object that writes each call to a log it does not own. Several recorders share one
// log, which makes the order of calls between objects visible.
class Recorder : public CHalvaronCallbackBase {
public:
    Recorder(std::vector<Call>* calls, std::string name)
        : m_calls(calls), m_name(std::move(name)) {}
    void OnCallback(void* data) override {
        // The value is copied out at once, as the block is released after delivery, and logged
        // before the action runs, so that a call whose action throws still appears.
        m_calls->push_back(Call{m_name, static_cast<Block*>(data)->value});
        if (action) {
            action();
        }
    }
    std::function<void()> action;

private:
    std::vector<Call>* m_calls;
    std::string m_name;
};

class CallbackManager : public ::testing::Test {
protected:
    void SetUp() override {
        // Reset before recording starts, so the count begins at zero for each test; members built
        // before SetUp are not counted, and TearDown stops recording before they are destroyed.
        g_releasedCount = 0;
        g_recording = true;
    }
    void TearDown() override { g_recording = false; }

    // The values of the blocks released so far, in release order.
    static std::vector<void*> Released() {
        // The count is clamped because it can exceed the array. The entries are addresses of freed
        // memory: they may be compared but not read.
        int count = std::min(g_releasedCount.load(), 64);
        return std::vector<void*>(g_released, g_released + count);
    }
    static bool WasReleased(void* block) {
        for (void* released : Released()) {
            if (released == block) {
                return true;
            }
        }
        return false;
    }

    CHalvaronCallbackManager m_manager;
    std::vector<Call> m_calls;
    Recorder m_a{&m_calls, "a"};
    Recorder m_b{&m_calls, "b"};
    Recorder m_c{&m_calls, "c"};
};

}  // namespace

// The list for 101 is b, c, a and the list for 301 is a alone. Blocks 1 and 3 therefore reach b,
// c, a and block 2 reaches a between them, seven calls in all, although a was the first object
// registered.
TEST_F(CallbackManager, DeliversInPostingThenRegistrationOrderAndReleases) {
    m_manager.RegisterCallback(&m_a, 301);
    m_manager.RegisterCallback(&m_b, 101);
    m_manager.RegisterCallback(&m_c, 101);
    m_manager.RegisterCallback(&m_a, 101);  // one object in two lists
    void* first = NewBlock(1);
    void* second = NewBlock(2);
    void* third = NewBlock(3);
    m_manager.Post(101, first);
    m_manager.Post(301, second);
    m_manager.Post(101, third);
    m_manager.RunCallbacks();
    EXPECT_EQ(m_calls, (std::vector<Call>{
                           {"b", 1}, {"c", 1}, {"a", 1}, {"a", 2}, {"b", 3}, {"c", 3}, {"a", 3}}));
    // Three objects received the first block, yet it appears once: a release belongs to the
    // result, not to each receiver.
    EXPECT_EQ(Released(), (std::vector<void*>{first, second, third}));
    for (int i = 0; i < 3; ++i) {
        EXPECT_STREQ(g_releasedBy[i], "CHalvaronCallbackManager::RunCallbacks") << i;
    }
    // Delivered once only.
    m_calls.clear();
    m_manager.RunCallbacks();
    EXPECT_TRUE(m_calls.empty());
}

// Registrations form a list, not a set: a, b, a gives three calls. Removing a takes the first
// match and leaves b, a; removing the last one would leave a, b, and the second expected log tells
// the two apart.
TEST_F(CallbackManager, DoubleRegistrationIsCalledTwiceAndUnregisteredOnceFromTheFront) {
    m_manager.RegisterCallback(&m_a, 101);
    m_manager.RegisterCallback(&m_b, 101);
    m_manager.RegisterCallback(&m_a, 101);
    m_manager.Post(101, NewBlock(1));
    m_manager.RunCallbacks();
    EXPECT_EQ(m_calls, (std::vector<Call>{{"a", 1}, {"b", 1}, {"a", 1}}));

    m_calls.clear();
    m_manager.UnregisterCallback(&m_a, 101);
    m_manager.Post(101, NewBlock(2));
    m_manager.RunCallbacks();
    EXPECT_EQ(m_calls, (std::vector<Call>{{"b", 2}, {"a", 2}}));
}

// A null registration must not lead to a call through null at delivery, and an unregistration that
// matches nothing must leave the entry of a in place.
TEST_F(CallbackManager, IgnoresNullAndUnknownRegistrations) {
    m_manager.RegisterCallback(nullptr, 101);
    m_manager.RegisterCallback(&m_a, 101);
    m_manager.UnregisterCallback(&m_b, 101);  // not registered
    m_manager.UnregisterCallback(&m_a, 999);  // id never registered
    m_manager.UnregisterCallback(nullptr, 101);
    void* block = NewBlock(1);
    m_manager.Post(101, block);
    m_manager.RunCallbacks();
    EXPECT_EQ(m_calls, (std::vector<Call>{{"a", 1}}));
    EXPECT_TRUE(WasReleased(block));
}

TEST_F(CallbackManager, ResultsNobodyReceivesAreReleased) {
    // An id never registered, and one whose list became empty.
    m_manager.RegisterCallback(&m_a, 102);
    m_manager.UnregisterCallback(&m_a, 102);
    void* unknown = NewBlock(1);
    void* emptied = NewBlock(2);
    m_manager.Post(555, unknown);
    m_manager.Post(102, emptied);
    m_manager.RunCallbacks();
    EXPECT_TRUE(m_calls.empty());
    EXPECT_EQ(Released(), (std::vector<void*>{unknown, emptied}));
}

// Receivers are looked up in RunCallbacks, not in Post, so block 1 reaches an object registered
// after it was posted. Block 2 finds no receiver in its turn and is not kept for one that
// registers later.
TEST_F(CallbackManager, RegistrationCountsAtDeliveryTime) {
    m_manager.Post(101, NewBlock(1));
    m_manager.RegisterCallback(&m_a, 101);
    m_manager.RunCallbacks();
    EXPECT_EQ(m_calls, (std::vector<Call>{{"a", 1}}));

    m_calls.clear();
    m_manager.Post(302, NewBlock(2));
    m_manager.RunCallbacks();  // dropped: nobody registered yet
    m_manager.RegisterCallback(&m_b, 302);
    m_manager.RunCallbacks();
    EXPECT_TRUE(m_calls.empty());
}

namespace {

// A manager with three objects registered for 101, in the order a, b, c.
struct Scene {
    // The recorders hold the address of the log and the manager holds theirs, so a Scene must stay
    // where it was built. Each case makes a new one, which keeps its list changes from the next
    // case.
    Scene() {
        manager.RegisterCallback(&a, 101);
        manager.RegisterCallback(&b, 101);
        manager.RegisterCallback(&c, 101);
    }
    CHalvaronCallbackManager manager;
    std::vector<Call> calls;
    Recorder a{&calls, "a"};
    Recorder b{&calls, "b"};
    Recorder c{&calls, "c"};
};

}  // namespace

// Each case installs an action that changes the list for 101 while block 1 is being delivered;
// block 2 then shows the list that is left. In the first case a removes itself from position 0 and
// b moves there: a walk that simply went on to position 1 would skip b and give a:1, c:1.
TEST_F(CallbackManager, UnregisteringDuringDeliveryMakesNoOtherObjectMissTheResult) {
    struct Case {
        const char* what;
        std::function<void(Scene*)> arrange;
        std::vector<Call> expected;
    } cases[] = {
        {"an object removes itself",
         [](Scene* s) { s->a.action = [s] { s->manager.UnregisterCallback(&s->a, 101); }; },
         {{"a", 1}, {"b", 1}, {"c", 1}, {"b", 2}, {"c", 2}}},
        {"the last object removes itself",
         [](Scene* s) { s->c.action = [s] { s->manager.UnregisterCallback(&s->c, 101); }; },
         {{"a", 1}, {"b", 1}, {"c", 1}, {"a", 2}, {"b", 2}}},
        {"a later object is removed before its turn",
         [](Scene* s) { s->a.action = [s] { s->manager.UnregisterCallback(&s->b, 101); }; },
         {{"a", 1}, {"c", 1}, {"a", 2}, {"c", 2}}},
        {"an earlier object is removed",
         [](Scene* s) { s->b.action = [s] { s->manager.UnregisterCallback(&s->a, 101); }; },
         {{"a", 1}, {"b", 1}, {"c", 1}, {"b", 2}, {"c", 2}}},
        {"every object is removed by the first",
         [](Scene* s) {
             // The list is empty after the first call, so block 1 goes no further and block 2 has
             // no receiver, but both must still be released.
             s->a.action = [s] {
                 s->manager.UnregisterCallback(&s->a, 101);
                 s->manager.UnregisterCallback(&s->b, 101);
                 s->manager.UnregisterCallback(&s->c, 101);
             };
         },
         {{"a", 1}}},
        {"an object removes itself, then a later one",
         [](Scene* s) {
             s->a.action = [s] {
                 s->manager.UnregisterCallback(&s->a, 101);
                 s->manager.UnregisterCallback(&s->c, 101);
             };
         },
         {{"a", 1}, {"b", 1}, {"b", 2}}},
        {"an object registered twice removes both of its entries",
         [](Scene* s) {
             // Turns a, b, c into a, a, b. The first a then removes both of its entries, so the
             // second is not called for block 1 and b comes next.
             s->manager.UnregisterCallback(&s->c, 101);
             s->manager.UnregisterCallback(&s->b, 101);
             s->manager.RegisterCallback(&s->a, 101);
             s->manager.RegisterCallback(&s->b, 101);  // a, a, b
             s->a.action = [s] {
                 s->manager.UnregisterCallback(&s->a, 101);
                 s->manager.UnregisterCallback(&s->a, 101);
             };
         },
         {{"a", 1}, {"b", 1}, {"b", 2}}},
        {"an added object is called in the same turn",
         [](Scene* s) {
             s->c.action = [s] {
                 s->c.action = nullptr;
                 s->manager.RegisterCallback(&s->a, 101);
             };
         },
         {{"a", 1}, {"b", 1}, {"c", 1}, {"a", 1}, {"a", 2}, {"b", 2}, {"c", 2}, {"a", 2}}},
    };
    for (Case& c : cases) {
        Scene scene;
        c.arrange(&scene);
        void* first = NewBlock(1);
        void* second = NewBlock(2);
        scene.manager.Post(101, first);
        scene.manager.Post(101, second);
        scene.manager.RunCallbacks();
        EXPECT_EQ(scene.calls, c.expected) << c.what;
        EXPECT_TRUE(WasReleased(first) && WasReleased(second)) << c.what;
    }
}

// Block 2 is waiting when a calls RunCallbacks from inside its callback. Had the inner call
// delivered, a:2 would stand in the log before b:1.
TEST_F(CallbackManager, NestedDeliveryDoesNothing) {
    m_manager.RegisterCallback(&m_a, 101);
    m_manager.RegisterCallback(&m_b, 101);
    m_a.action = [this] { m_manager.RunCallbacks(); };
    void* first = NewBlock(1);
    void* second = NewBlock(2);
    m_manager.Post(101, first);
    m_manager.Post(101, second);
    m_manager.RunCallbacks();
    EXPECT_EQ(m_calls, (std::vector<Call>{{"a", 1}, {"b", 1}, {"a", 2}, {"b", 2}}));
    EXPECT_EQ(Released(), (std::vector<void*>{first, second}));
}

TEST_F(CallbackManager, ResultPostedDuringDeliveryWaitsForTheNextTurn) {
    std::thread poster;
    m_manager.RegisterCallback(&m_a, 101);
    m_a.action = [&] {
        m_a.action = nullptr;
        poster = std::thread([&] { m_manager.Post(101, NewBlock(2)); });
    };
    m_manager.Post(101, NewBlock(1));
    m_manager.RunCallbacks();
    // Joined only after the turn, so that Post may wait for the delivery without blocking the
    // test; from here on block 2 is surely queued.
    poster.join();
    EXPECT_EQ(m_calls, (std::vector<Call>{{"a", 1}}));
    m_manager.RunCallbacks();
    EXPECT_EQ(m_calls, (std::vector<Call>{{"a", 1}, {"a", 2}}));
}

// One result waits for an id with a registered object and one for an id without. The destructor
// must release both in posting order and call nobody.
TEST_F(CallbackManager, DestructionReleasesWaitingResults) {
    void* first = NewBlock(1);
    void* second = NewBlock(2);
    {
        CHalvaronCallbackManager manager;
        manager.RegisterCallback(&m_a, 101);
        manager.Post(101, first);
        manager.Post(7, second);
    }
    EXPECT_TRUE(m_calls.empty());
    EXPECT_EQ(Released(), (std::vector<void*>{first, second}));
}

// A second thread entering while a call runs returns at once, false, with a warning.
TEST_F(CallbackManager, SecondThreadInRunCallbacksReturnsAtOnce) {
    // Static because the hook is a plain function pointer: its lambda can capture nothing and so
    // cannot reach locals.
    static std::atomic<int> warnings{0};
    warnings = 0;
    PlatformTesting::SetDebugOutputHook([](const char* text) {
        if (std::strstr(text, "HalvaronAPI_RunCallbacks")) {
            ++warnings;
        }
    });
    std::atomic<bool> inside{false};
    std::atomic<bool> secondReturned{false};
    bool secondResult = true;
    bool returnedWhileInside = false;
    m_a.action = [&] {
        inside = true;
        // Bounded: without the guard the second call waits for this one.
        for (int i = 0; i < 2000 && !secondReturned; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Separates a refusal during the callback from a call that merely waited for the
        // callback's end and returned afterwards.
        returnedWhileInside = secondReturned;
    };
    HalvaronAPI_RegisterCallback(&m_a, 101);
    g_CallbackManager.Post(101, NewBlock(1));
    std::thread second([&] {
        // Waits until the callback is running, so that the second call surely overlaps the first.
        while (!inside) {
            std::this_thread::yield();
        }
        secondResult = HalvaronAPI_RunCallbacks();
        secondReturned = true;
    });
    // Stays in the callback until the second thread has returned, or for about two seconds if it
    // does not.
    EXPECT_TRUE(HalvaronAPI_RunCallbacks());
    // The join also makes the plain bool secondResult, written by that thread, fit to be read
    // below.
    second.join();
    HalvaronAPI_UnregisterCallback(&m_a, 101);
    PlatformTesting::SetDebugOutputHook(nullptr);
    EXPECT_FALSE(secondResult);
    EXPECT_TRUE(returnedWhileInside);
    EXPECT_EQ(warnings.load(), 1);
    EXPECT_EQ(m_calls, (std::vector<Call>{{"a", 1}}));
    EXPECT_TRUE(HalvaronAPI_RunCallbacks()) << "free again";
}

// A callback calling it is refused the same way; a game that keeps doing it fills the warning
// log with a bounded number of lines.
TEST_F(CallbackManager, RefusedCallsAreReportedABoundedNumberOfTimes) {
    static std::vector<std::string> warnings;
    warnings.clear();
    PlatformTesting::SetDebugOutputHook([](const char* text) {
        if (std::strstr(text, "HalvaronAPI_RunCallbacks")) {
            warnings.push_back(text);
        }
    });
    int refused = 0;
    // All 40 calls come from the thread that is already delivering, so the refusal cannot depend
    // on the caller being another thread.
    m_a.action = [&] {
        for (int i = 0; i < 40; ++i) {
            refused += HalvaronAPI_RunCallbacks() ? 0 : 1;
        }
    };
    HalvaronAPI_RegisterCallback(&m_a, 101);
    g_CallbackManager.Post(101, NewBlock(1));
    EXPECT_TRUE(HalvaronAPI_RunCallbacks());
    HalvaronAPI_UnregisterCallback(&m_a, 101);
    PlatformTesting::SetDebugOutputHook(nullptr);
    EXPECT_EQ(refused, 40);
    ASSERT_FALSE(warnings.empty());
    EXPECT_LE(warnings.size(), 16u);
    EXPECT_NE(warnings.back().find("further ones are not reported"), std::string::npos);
}

// A callback's exception ends the turn with the result it was given; the later results and
// the later calls are delivered as usual.
TEST_F(CallbackManager, ACallbackThatThrowsLeavesLaterCallsWorking) {
    m_a.action = [this] {
        // The call is logged before the action runs, so the size is 1 for the first block, which
        // throws, and 2 for the second, which passes.
        if (m_calls.size() == 1) {
            throw std::runtime_error("from the game");
        }
    };
    HalvaronAPI_RegisterCallback(&m_a, 101);
    void* first = NewBlock(1);
    void* second = NewBlock(2);
    g_CallbackManager.Post(101, first);
    g_CallbackManager.Post(101, second);
    EXPECT_THROW(HalvaronAPI_RunCallbacks(), std::runtime_error);
    // The block whose callback threw is released during the unwinding, while the second one stays
    // queued for the next call.
    EXPECT_EQ(Released(), (std::vector<void*>{first}));
    // True here shows that the mark of a running delivery was taken back although the first call
    // left by an exception.
    EXPECT_TRUE(HalvaronAPI_RunCallbacks());
    HalvaronAPI_UnregisterCallback(&m_a, 101);
    EXPECT_EQ(m_calls, (std::vector<Call>{{"a", 1}, {"a", 2}}));
    EXPECT_EQ(Released(), (std::vector<void*>{first, second}));
}

TEST_F(CallbackManager, ExportsDriveTheGlobalManager) {
    // An empty queue still gives true; false is kept for a refused call.
    EXPECT_TRUE(HalvaronAPI_RunCallbacks());  // nothing waiting
    HalvaronAPI_RegisterCallback(&m_a, 101);
    HalvaronAPI_RegisterCallback(&m_b, 101);
    g_CallbackManager.Post(101, NewBlock(1));
    EXPECT_TRUE(HalvaronAPI_RunCallbacks());
    HalvaronAPI_UnregisterCallback(&m_a, 101);
    g_CallbackManager.Post(101, NewBlock(2));
    EXPECT_TRUE(HalvaronAPI_RunCallbacks());
    HalvaronAPI_UnregisterCallback(&m_b, 101);
    EXPECT_EQ(m_calls, (std::vector<Call>{{"a", 1}, {"b", 1}, {"b", 2}}));
}

// A server can answer far more often than the game delivers: past the bound, results are
// released as they come, and the bound holds again after each delivery.
TEST_F(CallbackManager, WaitingResultsStopAtTheirBoundAndLaterOnesAreReleased) {
    const int bound = 65536;
    m_manager.RegisterCallback(&m_a, 102);
    // The second round shows that delivery frees the whole room again and that the message is
    // printed anew, once per overflow.
    for (int round = 0; round < 2; ++round) {
        m_calls.clear();
        g_releasedCount = 0;
        ::testing::internal::CaptureStdout();
        // Posts values 0 to 65538. The first 65536 wait and the last three are released inside
        // Post, which is the count of 3 checked before RunCallbacks.
        for (int i = 0; i < bound + 3; ++i) {
            m_manager.Post(102, NewBlock(i));
        }
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ("Dropping results: 65536 wait for the game\n", out) << round;
        EXPECT_EQ(3, g_releasedCount.load()) << round;
        m_manager.RunCallbacks();
        ASSERT_EQ(static_cast<size_t>(bound), m_calls.size()) << round;
        // The last value delivered is 65535, so the newest results are dropped and those already
        // waiting are kept.
        EXPECT_EQ(bound - 1, m_calls.back().value) << round;
        EXPECT_EQ(bound + 3, g_releasedCount.load()) << round;
    }
}
