/*
 * Posts events to an event manager, dispatches them to listeners and checks order, delivery and
 * deletion through the public calls alone. The fixture holds one manager for each test; many tests
 * queue named events, dispatch into a recording listener and compare the names it copied.
 * Deletions are counted in an atomic outside the event, because the event itself is gone when the
 * test looks. Calls that must be refused show up as a rise in the message box count, with the
 * box's answer set beforehand. Further threads are used where posting and dispatching have to
 * exclude each other.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Event.h"
#include "EventManager.h"
#include "Platform.h"

namespace {

// Counts the deletions of its events, so that tests see who deleted what.
struct CountedEvent : public CEvent {
    CountedEvent(const std::string& name, std::atomic<int>* deleted)
        : CEvent(name), m_pDeleted(deleted) {}
    // Runs also when the manager deletes through a base pointer, since the base destructor is
    // virtual; override would not compile otherwise.
    ~CountedEvent() override { ++*m_pDeleted; }
    std::atomic<int>* m_pDeleted;
};

// Records the names of the events it receives, in order.
class RecordingListener : public IEventListener {
public:
    // Copies the name, because the dispatch deletes the event afterwards and a kept pointer would
    // dangle.
    bool OnEvent(IEvent* event) override {
        names.push_back(event->GetName());
        return true;
    }
    std::vector<std::string> names;
};

class EventManagerTest : public ::testing::Test {
protected:
    // The answer is kept outside the fixture, so an IDIGNORE set by one test would otherwise carry
    // over to the next.
    void TearDown() override { PlatformTesting::SetMessageBoxAnswer(-1); }

    // Ownership goes to the manager with the post; nothing here deletes the event.
    void Post(const std::string& name, int priority) {
        manager.PostEvent(CreateEventA(name), priority);
    }
    // Dispatches the current queue to a listener that lives only in this call. It must start
    // listening, or it would be passed over, and it must be removed before it goes out of scope,
    // because the manager keeps its address and a later dispatch would call it.
    std::vector<std::string> DispatchToOneListener() {
        RecordingListener listener;
        listener.StartListening();
        manager.AddListener(&listener);
        EXPECT_TRUE(manager.DispatchEvents());
        manager.RemoveListener(&listener);
        return listener.names;
    }

    CEventManager manager;
};

TEST_F(EventManagerTest, InstancePointerIsTheFirstManager) {
    // Without this check the comparison below would also pass for a pointer that was never set.
    ASSERT_NE(CSingleton<IEventManager>::ms_pInstance, nullptr);
    // The fixture's manager already exists here, so a second one must not take over the instance
    // pointer.
    CEventManager second;
    EXPECT_NE(CSingleton<IEventManager>::ms_pInstance, &second);
    EXPECT_TRUE(manager.Init());
}

TEST_F(EventManagerTest, HigherPriorityFirstThenPostingOrder) {
    Post("a", 2);
    Post("b", 4);
    Post("c", 2);
    EXPECT_EQ(DispatchToOneListener(), (std::vector<std::string>{"b", "a", "c"}));

    // A mixed run: descending priority, stable within each priority.
    const int priorities[] = {1, 3, -1, 3, 0, 1, 5, -1, 3, 0};
    std::vector<std::pair<int, std::string>> expected;
    for (int i = 0; i < 10; ++i) {
        std::string name = "e" + std::to_string(i);
        Post(name, priorities[i]);
        expected.emplace_back(priorities[i], name);
    }
    // The comparison looks at the priority alone, so ties keep posting order only because the sort
    // is stable. The numbers above give e6 (5), e1 e3 e8 (3), e0 e5 (1), e4 e9 (0), e2 e7 (-1).
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::string> expectedNames;
    for (const auto& e : expected) {
        expectedNames.push_back(e.second);
    }
    EXPECT_EQ(DispatchToOneListener(), expectedNames);
}

// Common sort implementations handle short ranges by insertion, which happens to keep ties in
// order. A queue of forty is long enough for an unstable sort to show.
TEST_F(EventManagerTest, FortyEqualPrioritiesKeepPostingOrder) {
    std::vector<std::string> expected;
    for (int i = 0; i < 40; ++i) {
        expected.push_back(std::to_string(i));
        Post(expected.back(), 2);
    }
    EXPECT_EQ(manager.GetNumEvents(), 40);
    EXPECT_EQ(DispatchToOneListener(), expected);
}

TEST_F(EventManagerTest, PostSetsThePriorityGiven) {
    IEvent* event = CreateEventA("p");
    // A priority set beforehand must lose against the one passed to PostEvent: 9 goes in, -5 comes
    // out.
    event->SetPriority(9);
    struct PriorityListener : IEventListener {
        bool OnEvent(IEvent* e) override {
            seen = e->GetPriority();
            return true;
        }
        // Differs from both 9 and -5, so an event that never arrived cannot be taken for a right
        // answer.
        int seen = -100;
    } listener;
    listener.StartListening();
    manager.AddListener(&listener);
    manager.PostEvent(event, -5);
    manager.DispatchEvents();
    EXPECT_EQ(listener.seen, -5);
}

TEST_F(EventManagerTest, DispatchDeliversEachEventOnceThenDeletesAll) {
    std::atomic<int> deleted{0};
    for (const char* name : {"x", "y", "z"}) {
        manager.PostEvent(new CountedEvent(name, &deleted), 1);
    }
    EXPECT_EQ(manager.GetNumEvents(), 3);
    EXPECT_EQ(DispatchToOneListener(), (std::vector<std::string>{"x", "y", "z"}));
    // All three are gone as soon as DispatchEvents returns, not at some later call.
    EXPECT_EQ(deleted, 3);
    EXPECT_EQ(manager.GetNumEvents(), 0);
    // Nothing is left for a later dispatch.
    EXPECT_TRUE(DispatchToOneListener().empty());
}

// The listener list keeps duplicates: two registrations mean two calls for each event, and each
// removal takes out one entry.
TEST_F(EventManagerTest, ListenerAddedTwiceReceivesTwiceUntilRemovedOnce) {
    RecordingListener listener;
    listener.StartListening();
    EXPECT_TRUE(manager.AddListener(&listener));
    EXPECT_TRUE(manager.AddListener(&listener));
    Post("a", 1);
    manager.DispatchEvents();
    EXPECT_EQ(listener.names, (std::vector<std::string>{"a", "a"}));

    // Drops one of the two entries, so "b" arrives once instead of not at all.
    manager.RemoveListener(&listener);
    listener.names.clear();
    Post("b", 1);
    manager.DispatchEvents();
    EXPECT_EQ(listener.names, (std::vector<std::string>{"b"}));

    manager.RemoveListener(&listener);
    Post("c", 1);
    manager.DispatchEvents();
    // The names were not cleared after "b", so an unchanged list means that "c" did not arrive.
    EXPECT_EQ(listener.names, (std::vector<std::string>{"b"}));
}

TEST_F(EventManagerTest, ListenersAreCalledInRegistrationOrder) {
    std::vector<int> calls;
    struct Tagged : IEventListener {
        Tagged(std::vector<int>* c, int t) : calls(c), tag(t) {}
        bool OnEvent(IEvent*) override {
            calls->push_back(tag);
            // Returning false must not keep the event from the listeners after this one.
            return false;
        }
        std::vector<int>* calls;
        int tag;
    } first(&calls, 1), second(&calls, 2);
    first.StartListening();
    second.StartListening();
    // Registered against the order of construction, so that the expected 2 before 1 can only come
    // from the order of registration.
    manager.AddListener(&second);
    manager.AddListener(&first);
    Post("a", 1);
    Post("b", 1);
    manager.DispatchEvents();
    // The outer loop runs over events and the inner one over listeners; the other nesting would
    // give 2, 2, 1, 1.
    EXPECT_EQ(calls, (std::vector<int>{2, 1, 2, 1}));
}

TEST_F(EventManagerTest, EventsNobodyReceivesAreDeletedAllTheSame) {
    std::atomic<int> deleted{0};
    RecordingListener idle;  // registered but never listening
    manager.AddListener(&idle);
    EXPECT_FALSE(idle.IsListening());
    manager.PostEvent(new CountedEvent("a", &deleted), 1);
    manager.DispatchEvents();
    EXPECT_TRUE(idle.names.empty());
    EXPECT_EQ(deleted, 1);

    // Second case: no listener at all, where the event still has to be deleted and the dispatch
    // still returns true.
    manager.RemoveListener(&idle);
    manager.PostEvent(new CountedEvent("b", &deleted), 1);
    EXPECT_TRUE(manager.DispatchEvents());
    EXPECT_EQ(deleted, 2);
    EXPECT_EQ(manager.GetNumEvents(), 0);
}

TEST_F(EventManagerTest, EmptyQueueCallsNoListener) {
    struct Failing : IEventListener {
        // Counts the queries, so the test also notices a manager that polls its listeners without
        // having an event for them.
        bool IsListening() override {
            ++asked;
            return true;
        }
        bool OnEvent(IEvent*) override {
            ADD_FAILURE() << "no event was queued";
            return false;
        }
        int asked = 0;
    } listener;
    manager.AddListener(&listener);
    EXPECT_TRUE(manager.DispatchEvents());
    EXPECT_EQ(listener.asked, 0);
}

TEST_F(EventManagerTest, ListeningIsAskedAnewForEveryEvent) {
    // Stops listening after its first event: the second reaches only the other listener.
    struct OneShot : RecordingListener {
        bool OnEvent(IEvent* event) override {
            // Stopping inside the call does not take back the event being delivered, so "a" is
            // still recorded.
            StopListening();
            return RecordingListener::OnEvent(event);
        }
    } oneShot;
    RecordingListener steady;
    oneShot.StartListening();
    steady.StartListening();
    manager.AddListener(&oneShot);
    manager.AddListener(&steady);
    Post("a", 1);
    Post("b", 1);
    manager.DispatchEvents();
    // A listening state read once per dispatch would let "b" through here as well.
    EXPECT_EQ(oneShot.names, (std::vector<std::string>{"a"}));
    EXPECT_EQ(steady.names, (std::vector<std::string>{"a", "b"}));
}

TEST_F(EventManagerTest, NullEventAndUnknownListenerChangeNothing) {
    Post("a", 1);
    // The null is dropped without an entry, which keeps the count at 1 and spares the dispatch a
    // null pointer.
    manager.PostEvent(nullptr, 3);
    EXPECT_EQ(manager.GetNumEvents(), 1);

    RecordingListener added, stranger;
    added.StartListening();
    manager.AddListener(&added);
    // Removing an address that was never registered must leave the entry of the other listener in
    // place.
    manager.RemoveListener(&stranger);
    manager.DispatchEvents();
    EXPECT_EQ(added.names, (std::vector<std::string>{"a"}));
}

TEST_F(EventManagerTest, NullListenerIsRefused) {
    // Must come before the refused call, which raises a message box that needs an answer.
    PlatformTesting::SetMessageBoxAnswer(IDIGNORE);
    // The count is not reset between tests, so only the difference means anything.
    int boxes = PlatformTesting::MessageBoxCount();
    EXPECT_FALSE(manager.AddListener(nullptr));
    EXPECT_EQ(PlatformTesting::MessageBoxCount(), boxes + 1);
    Post("a", 1);
    EXPECT_TRUE(manager.DispatchEvents());  // would crash on a null entry
}

TEST_F(EventManagerTest, ShutdownDeletesQueuedEventsAndForgetsListeners) {
    std::atomic<int> deleted{0};
    RecordingListener listener;
    listener.StartListening();
    manager.AddListener(&listener);
    manager.PostEvent(new CountedEvent("a", &deleted), 1);
    manager.PostEvent(new CountedEvent("b", &deleted), 2);
    manager.Shutdown();
    EXPECT_EQ(deleted, 2);
    EXPECT_EQ(manager.GetNumEvents(), 0);

    // The manager still accepts posts after Shutdown; "c" is queued and dispatched, but finds no
    // registered listener.
    Post("c", 1);
    manager.DispatchEvents();
    EXPECT_TRUE(listener.names.empty());
}

// An event posted after the last dispatch is not leaked when the manager goes.
TEST_F(EventManagerTest, DestructorDeletesQueuedEvents) {
    // Declared outside the inner block, so that it can be read after the manager there has been
    // destroyed.
    std::atomic<int> deleted{0};
    {
        CEventManager local;
        local.PostEvent(new CountedEvent("late", &deleted), 2);
        local.PostEvent(new CountedEvent("later", &deleted), 4);
    }
    EXPECT_EQ(deleted, 2);
}

TEST_F(EventManagerTest, ListenerMayReadTheQueueSize) {
    struct Counting : IEventListener {
        Counting(CEventManager* m) : manager(m) {}
        bool OnEvent(IEvent*) override {
            // Called on the dispatching thread while the dispatch runs, so GetNumEvents has to
            // work from inside a listener without blocking itself.
            sizes.push_back(manager->GetNumEvents());
            return true;
        }
        CEventManager* manager;
        std::vector<int> sizes;
    } listener(&manager);
    listener.StartListening();
    manager.AddListener(&listener);
    Post("a", 1);
    Post("b", 1);
    manager.DispatchEvents();
    // Events stay in the queue until the whole batch is delivered: the second call still sees 2,
    // not 1.
    EXPECT_EQ(listener.sizes, (std::vector<int>{2, 2}));
}

// A listener that calls what it must not: the call is refused with an assertion, and the
// running dispatch goes on over intact lists.
TEST_F(EventManagerTest, ListChangesFromInsideAListenerAreRefused) {
    PlatformTesting::SetMessageBoxAnswer(IDIGNORE);
    std::atomic<int> deleted{0};
    struct Meddler : RecordingListener {
        Meddler(CEventManager* m, std::atomic<int>* d) : manager(m), deleted(d) {}
        bool OnEvent(IEvent* event) override {
            RecordingListener::OnEvent(event);
            // A refused post still takes ownership: the event is deleted, not leaked and not
            // queued.
            manager->PostEvent(new CountedEvent("inner", deleted), 9);
            EXPECT_FALSE(manager->AddListener(&other));
            // Were this carried out, the listener would miss "b".
            manager->RemoveListener(this);
            // Were this carried out, the events would be deleted under the running loop.
            manager->Shutdown();
            return true;
        }
        CEventManager* manager;
        std::atomic<int>* deleted;
        RecordingListener other;
    } meddler(&manager, &deleted);
    meddler.StartListening();
    meddler.other.StartListening();
    manager.AddListener(&meddler);
    manager.PostEvent(new CountedEvent("a", &deleted), 1);
    manager.PostEvent(new CountedEvent("b", &deleted), 1);
    int boxes = PlatformTesting::MessageBoxCount();

    EXPECT_TRUE(manager.DispatchEvents());
    EXPECT_EQ(meddler.names, (std::vector<std::string>{"a", "b"}));
    // Two delivered events times four refused calls: post, add, remove and shutdown.
    EXPECT_EQ(PlatformTesting::MessageBoxCount(), boxes + 8);
    EXPECT_EQ(deleted, 4);  // both queued events and both refused posts
    EXPECT_EQ(manager.GetNumEvents(), 0);

    // The listener is still registered, the other one was never added.
    Post("c", 1);
    // Delivering "c" runs the same forbidden calls again, which raises more boxes and deletes
    // another "inner"; the counts are therefore compared before this point.
    manager.DispatchEvents();
    EXPECT_EQ(meddler.names.back(), "c");
    EXPECT_TRUE(meddler.other.names.empty());
}

// A post from another thread while a dispatch runs waits for its end and is delivered by the
// next dispatch.
TEST_F(EventManagerTest, PostDuringDispatchWaitsForTheNextOne) {
    std::atomic<bool> inListener{false};
    std::atomic<bool> release{false};
    std::atomic<bool> posted{false};
    struct Blocking : RecordingListener {
        std::atomic<bool>* inListener;
        std::atomic<bool>* release;
        bool OnEvent(IEvent* event) override {
            // Recorded before the flag is raised, so whoever sees the flag knows that delivery has
            // begun.
            RecordingListener::OnEvent(event);
            *inListener = true;
            // Holds the dispatch open until the test lets go. In the second dispatch release is
            // still true, so the loop ends at once.
            while (!*release) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return true;
        }
    } listener;
    listener.inListener = &inListener;
    listener.release = &release;
    listener.StartListening();
    manager.AddListener(&listener);
    Post("first", 1);

    std::thread poster([&] {
        // Posting before the listener is entered could put "second" into the running batch and
        // make the result depend on timing.
        while (!inListener) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        manager.PostEvent(CreateEventA("second"), 5);
        posted = true;
    });
    std::thread dispatcher([&] { manager.DispatchEvents(); });
    while (!inListener) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Gives the poster time to reach PostEvent. A slow poster cannot make the check below fail,
    // since posted is then false too; the pause only makes a post that fails to wait more likely
    // to be caught.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(posted);
    // Must precede both joins: the dispatcher waits for this flag and the poster waits for the
    // dispatcher.
    release = true;
    dispatcher.join();
    poster.join();
    EXPECT_TRUE(posted);
    EXPECT_EQ(listener.names, (std::vector<std::string>{"first"}));
    // The post went through once the dispatch had ended, so "second" is queued but undelivered
    // despite its higher priority.
    EXPECT_EQ(manager.GetNumEvents(), 1);
    manager.DispatchEvents();
    EXPECT_EQ(listener.names, (std::vector<std::string>{"first", "second"}));
}

// Two posting threads and a dispatching one: every event is delivered exactly once, and each
// poster's events arrive in its posting order.
TEST_F(EventManagerTest, ConcurrentPostsAreEachDeliveredOnce) {
    const int perThread = 2000;
    RecordingListener listener;
    listener.StartListening();
    manager.AddListener(&listener);
    // Starts at 2 before either thread exists, so the dispatch loop cannot end early because a
    // thread has not begun yet.
    std::atomic<int> running{2};
    auto post = [&](const char* prefix) {
        for (int i = 0; i < perThread; ++i) {
            // One priority for all events; different ones would reorder a poster's events within a
            // batch.
            manager.PostEvent(CreateEventA(prefix + std::to_string(i)), 3);
        }
        // Counted down after the last post, so zero means that everything has been posted.
        --running;
    };
    std::thread a(post, "a"), b(post, "b");
    // Listeners run on the dispatching thread, here always this one, so the names vector needs no
    // lock.
    while (running > 0) {
        manager.DispatchEvents();
    }
    a.join();
    b.join();
    // Picks up events posted after the loop's last dispatch but before running reached zero.
    manager.DispatchEvents();

    ASSERT_EQ(listener.names.size(), 2u * perThread);
    int nextA = 0, nextB = 0;
    for (const std::string& name : listener.names) {
        // Each poster has its own counter: for a0, b0, a1 the expected numbers are 0, 0, 1. A
        // lost, doubled or swapped event breaks the sequence at that place.
        int& next = name[0] == 'a' ? nextA : nextB;
        EXPECT_EQ(name.substr(1), std::to_string(next));
        ++next;
    }
    EXPECT_EQ(nextA, perThread);
    EXPECT_EQ(nextB, perThread);
}

}  // namespace

// An event equal to a queued one (name, priority, parameters) is deleted; any difference, or a
// dispatch in between, queues it. PostEvent itself still queues every copy.
TEST_F(EventManagerTest, PostOnceQueuesNoSecondCopyOfAQueuedEvent) {
    std::atomic<int> deleted(0);
    auto make = [&](const char* name, const char* key, bool value) {
        CountedEvent* event = new CountedEvent(name, &deleted);
        event->SetBool(key, value);
        return event;
    };
    manager.PostEventOnce(make("disconnect", "full", true), 2);
    // Equal in name, priority and parameter to the queued one, so it is deleted at once.
    manager.PostEventOnce(make("disconnect", "full", true), 2);
    EXPECT_EQ(1, deleted.load());
    // From here on each event differs from the first in one respect: value, priority, name, key.
    // All four are queued, making five.
    manager.PostEventOnce(make("disconnect", "full", false), 2);
    manager.PostEventOnce(make("disconnect", "full", true), 3);
    manager.PostEventOnce(make("connected", "full", true), 2);
    manager.PostEventOnce(make("disconnect", "other", true), 2);
    EXPECT_EQ(1, deleted.load());
    EXPECT_EQ(5, manager.GetNumEvents());
    manager.PostEvent(make("disconnect", "full", true), 2);
    EXPECT_EQ(6, manager.GetNumEvents());

    // The copy with priority 3 comes first; the five with priority 2 follow in posting order, the
    // one from PostEvent last.
    EXPECT_EQ(DispatchToOneListener(),
              (std::vector<std::string>{"disconnect", "disconnect", "disconnect", "connected",
                                        "disconnect", "disconnect"}));
    manager.PostEventOnce(make("disconnect", "full", true), 2);
    EXPECT_EQ(1, manager.GetNumEvents());
    manager.PostEventOnce(nullptr, 2);
    EXPECT_EQ(1, manager.GetNumEvents());
}
