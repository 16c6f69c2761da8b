// The user object: answer lines, connection events and the operations' request rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Event.h"
#include "HalvaronCallbacks.h"
#include "HalvaronConnectionManager.h"
#include "HalvaronUser.h"
#include "HalvaronBaseRequest.h"
#include "Packet.h"
#include "Platform.h"
#include "TestSupport.h"
#include "halvaron/HalvaronAPI.h"
#include "halvaronrequestmanager.h"
#include "halvaronuserstats.h"

namespace {

// Stands in for the connection manager: connected and accepting only while `up`, counts the
// repair-deadline refreshes.
class FakeConnectionManager : public IHalvaronConnectionManager {
public:
    bool Init() override { return true; }
    void Shutdown() override {}
    bool IsConnected() override { return up; }
    bool IsReady() override { return up; }
    bool RequestConnection() override { return true; }
    void Disconnect(bool) override { up = false; }
    bool TransmitPacket(CPacket*) override { return up; }
    void RefreshRepairDeadline() override { ++refreshes; }
    bool up = false;
    int refreshes = 0;
};

// The bytes are a copy, so a test can compare them after the callback's own data is gone.
struct Delivered {
    int id;
    std::vector<unsigned char> bytes;
};

// Copies a fixed number of raw bytes from each result it receives and notes what the user object
// reports at that same moment. The size given to the constructor must be the size of the result
// struct registered under the same id, because OnCallback reads that many bytes through an untyped
// pointer.
class Recorder : public CHalvaronCallbackBase {
public:
    Recorder(int id, size_t size, std::vector<Delivered>* out)
        : m_id(id), m_size(size), m_out(out) {}
    void OnCallback(void* data) override {
        const unsigned char* bytes = static_cast<const unsigned char*>(data);
        m_out->push_back({m_id, std::vector<unsigned char>(bytes, bytes + m_size)});
        // The flags are set before the result is posted.
        loggedOnAtDelivery = g_HalvaronUser.IsLoggedOn();
        linkedAtDelivery = g_HalvaronUser.IsAccountLinked();
    }
    bool loggedOnAtDelivery = false;
    bool linkedAtDelivery = false;

private:
    int m_id;
    size_t m_size;
    std::vector<Delivered>* m_out;
};

// Counts deliveries without looking at their data, which is enough for a test that expects none to
// arrive.
class Results : public CHalvaronCallbackBase {
public:
    void OnCallback(void*) override { ++count; }
    int count = 0;
};

// Dereferences the singleton pointer without a check, so the request manager has to exist before a
// test calls this.
CHalvaronRequestManager& Requests() {
    return *CSingleton<CHalvaronRequestManager>::ms_pInstance;
}

// Packs the numbers as consecutive 32-bit values in the machine's byte order, to be compared with
// a result struct as raw memory. Words({9, 7, 1}) gives twelve bytes. The comparison holds as long
// as the struct's fields keep this order and have no padding between them.
std::vector<unsigned char> Words(std::initializer_list<int32_t> words) {
    std::vector<unsigned char> bytes(words.size() * 4);
    size_t i = 0;
    for (int32_t word : words) {
        std::memcpy(&bytes[i], &word, 4);
        i += 4;
    }
    return bytes;
}

class UserTest : public ::testing::Test {
protected:
    // Puts the fixture's own connection manager behind the singleton pointer and keeps the old
    // pointer for TearDown. The global user object is left as it is, so tests that need cleared
    // flags send a full disconnect themselves.
    void SetUp() override {
        m_previous = CSingleton<IHalvaronConnectionManager>::ms_pInstance;
        CSingleton<IHalvaronConnectionManager>::ms_pInstance = &m_connection;
        g_CallbackManager.RegisterCallback(&m_auth, CALLBACK_AUTHENTICATE_RESULT);
        g_CallbackManager.RegisterCallback(&m_link, CALLBACK_LINK_ACCOUNT_RESULT);
    }
    // The recorders and the fake connection manager are members of the fixture and die with it.
    // The callback manager and the singleton pointer must let go of them here, or both would keep
    // dangling pointers.
    void TearDown() override {
        g_CallbackManager.UnregisterCallback(&m_auth, CALLBACK_AUTHENTICATE_RESULT);
        g_CallbackManager.UnregisterCallback(&m_link, CALLBACK_LINK_ACCOUNT_RESULT);
        CSingleton<IHalvaronConnectionManager>::ms_pInstance = m_previous;
    }
    // Feeds one line and delivers what it posted; gives what went to standard output.
    std::string Feed(const std::string& line, bool* handled = nullptr) {
        ::testing::internal::CaptureStdout();
        // The capture covers just this call, so text printed while results are being delivered
        // does not get into the returned output.
        const bool result = g_HalvaronUser.OnPacket(line);
        std::string output = ::testing::internal::GetCapturedStdout();
        if (handled) {
            *handled = result;
        }
        // Results posted by OnPacket reach the recorders during this call, so m_delivered is
        // complete once Feed returns.
        g_CallbackManager.RunCallbacks();
        return output;
    }
    // Sends the queued requests in one batch, so that they await their answers.
    void SendQueued() {
        // The fake starts out disconnected, which keeps requests queued and lets tests count them
        // as pending. It must be up before ManageRequests runs, because TransmitPacket returns
        // `up` and a refused batch would leave nothing awaiting an answer.
        m_connection.up = true;
        Requests().ProcessNow();
        PlatformTesting::AdvanceClock(0.25);
        ::testing::internal::CaptureStdout();
        Requests().ManageRequests(false);
        ::testing::internal::GetCapturedStdout();
    }
    static void Await(IHalvaronRequest* request, uint32_t id) {
        // The id is set by hand so that an answer line can name the request in its second token:
        // id 21 is answered by "2 21 0 1". The request is merely queued at this point and starts
        // to await its answer after SendQueued.
        request->m_nId = id;
        ::testing::internal::CaptureStdout();
        Requests().PushRequest(request);
        ::testing::internal::GetCapturedStdout();
    }

    testsupport::ScopedWorkingDirectory m_directory;
    FakeConnectionManager m_connection;
    IHalvaronConnectionManager* m_previous = nullptr;
    // Declared before the two recorders because they hold its address: members are built in this
    // order and destroyed in reverse, so the vector outlives both.
    std::vector<Delivered> m_delivered;
    Recorder m_auth{CALLBACK_AUTHENTICATE_RESULT, sizeof(AuthenticateResult_t), &m_delivered};
    Recorder m_link{CALLBACK_LINK_ACCOUNT_RESULT, sizeof(LinkAccountResult_t), &m_delivered};
};

// One line with everything it should cause. `block` holds the exact bytes of the posted result,
// and the two flags are the state after the line, including whatever `before` had already set.
struct AnswerCase {
    const char* name;
    const char* before;  // a line fed first, or null
    const char* line;
    bool handled;
    int refreshes;   // by `line`
    int callbackId;  // 0: none
    std::vector<unsigned char> block;
    bool loggedOn;
    bool linked;
    const char* output;
};

// In "0 11 0 1 7 9 0" the tokens are the type, the request id, the subtype, the result, two
// numbers and the link state. The posted block is 9, 7, 1, so the numbers come out in reverse
// order. A last token of 0 sets the linked flag and -1 does not; a result of 2 leaves both flags
// as they were. Lines with fewer than three tokens are not handled and refresh nothing.
TEST_F(UserTest, AnswerLines) {
    const std::vector<AnswerCase> cases = {
        {"logged on, linked", nullptr, "0 11 0 1 7 9 0", true, 1, 101, Words({9, 7, 1}), true, true,
         ""},
        {"logged on, not linked", nullptr, "0 11 0 1 7 9 -1", true, 1, 101, Words({9, 7, 1}), true,
         false, ""},
        {"refused", nullptr, "0 11 0 2 7 9 0", true, 1, 101, Words({9, 7, 2}), false, false, ""},
        {"refused keeps a log-on", "0 11 0 1 7 9 0", "0 12 0 2 7 9 -1", true, 1, 101,
         Words({9, 7, 2}), true, true, ""},
        {"six tokens: linked unchanged", nullptr, "0 11 0 1 7 9", true, 1, 101, Words({9, 7, 1}),
         true, false, ""},
        {"six tokens keep a link", "2 1 0 1", "0 11 0 1 7 9", true, 1, 101, Words({9, 7, 1}), true,
         true, ""},
        {"five tokens",
         nullptr,
         "0 11 0 1 7",
         true,
         1,
         0,
         {},
         false,
         false,
         "Unsupported user request : 0\n"},
        {"numbers as atoi reads them", nullptr, "0 11 0 +1x 3z -4 0", true, 1, 101,
         Words({-4, 3, 1}), true, true, ""},
        {"link", nullptr, "2 11 0 1", true, 1, 102, Words({1}), false, true, ""},
        {"link refused keeps a link", "2 1 0 1", "2 11 0 0", true, 1, 102, Words({0}), false, true,
         ""},
        {"link of five tokens", nullptr, "2 11 0 1 x", false, 1, 0, {}, false, false, ""},
        {"link of three tokens", nullptr, "2 11 0", false, 1, 0, {}, false, false, ""},
        {"unknown account subtype", nullptr, "2 11 1", true, 1, 0, {}, false, false, ""},
        {"keep-alive", nullptr, "0 11 2", true, 2, 0, {}, false, false, ""},
        {"disconnect with reason",
         "0 1 0 1 7 9 0",
         "0 11 3 0 \"server \\\"down\\\"\"",
         true,
         1,
         0,
         {},
         false,
         true,
         "Disconnected ! Reason : server \"down\"\n"},
        {"disconnect, other code",
         "0 1 0 1 7 9 0",
         "0 11 3 1 why",
         true,
         1,
         0,
         {},
         false,
         true,
         "Disconnected !\n"},
        {"disconnect, three tokens",
         "0 1 0 1 7 9 0",
         "0 11 3",
         true,
         1,
         0,
         {},
         false,
         true,
         "Disconnected !\n"},
        {"disconnect, four tokens",
         "0 1 0 1 7 9 0",
         "0 11 3 0",
         true,
         1,
         0,
         {},
         false,
         true,
         "Disconnected !\n"},
        {"unknown session subtype",
         nullptr,
         "0 11 7",
         true,
         1,
         0,
         {},
         false,
         false,
         "Unsupported user request : 7\n"},
        {"type 5 is a session answer",
         nullptr,
         "5 11 7",
         true,
         1,
         0,
         {},
         false,
         false,
         "Unsupported user request : 7\n"},
        {"a word is a session answer", nullptr, "hello 11 0 1 7 9 0", true, 1, 101,
         Words({9, 7, 1}), true, true, ""},
        {"two tokens", nullptr, "0 11", false, 0, 0, {}, false, false, ""},
        {"empty line", nullptr, "", false, 0, 0, {}, false, false, ""},
        {"statistics go on", nullptr, "1 11 2 \"1,a,1,1,1;\"", true, 1, 0, {}, false, false, ""},
    };
    // Each case runs on a fresh object state: flags back to false between cases.
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A disconnect line clears the log-on flag but keeps the linked flag, as the disconnect
        // cases show. A "disconnect" event with "full" set clears both, so it is the one used to
        // reset the object here.
        std::unique_ptr<IEvent> full(CreateEventA("disconnect"));
        full->SetBool("full", true);
        g_HalvaronUser.OnEvent(full.get());
        if (c.before) {
            Feed(c.before);
        }
        // Drops the results and refreshes caused by the reset and by `before`, so that the checks
        // below count what `line` alone does.
        m_delivered.clear();
        m_connection.refreshes = 0;
        // Starts as the opposite of the expected value, so the check cannot pass unless Feed
        // writes the variable.
        bool handled = !c.handled;
        const std::string output = Feed(c.line, &handled);
        EXPECT_EQ(handled, c.handled);
        EXPECT_EQ(m_connection.refreshes, c.refreshes);
        EXPECT_EQ(output, c.output);
        if (c.callbackId == 0) {
            EXPECT_TRUE(m_delivered.empty());
        } else {
            // Has to be an ASSERT, since the next two lines index the first element and would read
            // past an empty vector.
            ASSERT_EQ(m_delivered.size(), 1u);
            EXPECT_EQ(m_delivered[0].id, c.callbackId);
            EXPECT_EQ(m_delivered[0].bytes, c.block);
        }
        EXPECT_EQ(g_HalvaronUser.IsLoggedOn(), c.loggedOn);
        EXPECT_EQ(g_HalvaronUser.IsAccountLinked(), c.linked);
    }
}

TEST_F(UserTest, FlagsAreSetBeforeTheResultArrives) {
    // The line both logs on and links, so each flag sampled inside the callback can only be true
    // if it was set before the delivery.
    Feed("0 11 0 1 7 9 0");
    EXPECT_TRUE(m_auth.loggedOnAtDelivery);
    EXPECT_TRUE(m_auth.linkedAtDelivery);
}

// A null key is refused and does not start listening. The first real key queues one request; after
// that a call is refused whether the key is the same or a new one. The test needs a user object
// that is not listening yet.
TEST_F(UserTest, LogOnOnceAndListens) {
    EXPECT_FALSE(g_HalvaronUser.LogOn(nullptr));
    EXPECT_FALSE(g_HalvaronUser.IsListening());
    // Counts are compared with this starting value, so requests already in the queue do not
    // disturb the test.
    const size_t before = Requests().GetNumPending();
    EXPECT_TRUE(g_HalvaronUser.LogOn("key-1"));
    EXPECT_TRUE(g_HalvaronUser.IsListening());
    EXPECT_EQ(Requests().GetNumPending(), before + 1);
    EXPECT_FALSE(g_HalvaronUser.LogOn("key-1"));
    EXPECT_FALSE(g_HalvaronUser.LogOn("key-2"));
    EXPECT_EQ(Requests().GetNumPending(), before + 1);
}

TEST_F(UserTest, LinkAccountNeedsLogOn) {
    const size_t before = Requests().GetNumPending();
    EXPECT_FALSE(g_HalvaronUser.LinkAccount("a", "b"));
    EXPECT_EQ(Requests().GetNumPending(), before);
    // The -1 logs on without linking, so from here on the log-on rule no longer explains a refusal
    // and the null arguments are tested on their own.
    Feed("0 11 0 1 7 9 -1");
    EXPECT_FALSE(g_HalvaronUser.LinkAccount(nullptr, "b"));
    EXPECT_FALSE(g_HalvaronUser.LinkAccount("a", nullptr));
    EXPECT_EQ(Requests().GetNumPending(), before);
    EXPECT_TRUE(g_HalvaronUser.LinkAccount("a", "b"));
    EXPECT_EQ(Requests().GetNumPending(), before + 1);
}

// An empty name at the start is accepted but defers nothing, while null is refused. Setting "Bob"
// twice leaves one deferred request, and "Alice" takes its place rather than adding a second. The
// requests count as deferred, not as pending.
TEST_F(UserTest, InGameNameIsDeferredAndQueuedOncePerChange) {
    EXPECT_TRUE(g_HalvaronUser.SetIngameName(""));
    EXPECT_EQ(Requests().GetNumDeferred(), 0u);
    EXPECT_FALSE(g_HalvaronUser.SetIngameName(nullptr));
    EXPECT_TRUE(g_HalvaronUser.SetIngameName("Bob"));
    EXPECT_TRUE(g_HalvaronUser.SetIngameName("Bob"));
    EXPECT_EQ(Requests().GetNumDeferred(), 1u);
    // The newer name replaces the queued one.
    EXPECT_TRUE(g_HalvaronUser.SetIngameName("Alice"));
    EXPECT_EQ(Requests().GetNumDeferred(), 1u);
    EXPECT_EQ(Requests().GetNumPending(), 0u);
}

TEST_F(UserTest, ConnectionEvents) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, bool>> params;
        bool result;
        // A running total over the whole table rather than a count for each case, so the order of
        // the rows matters.
        size_t pendingAfter;  // authenticate requests queued so far
        bool loggedOnAfter;
    };
    // An authenticate request is queued only when "connected" arrives with both parameters true; a
    // parameter that is left out counts as false. Event names are case-sensitive, so "Disconnect"
    // is not handled. The full disconnect clears both flags but leaves the request from the row
    // above in the queue, hence its 1.
    const std::vector<Case> cases = {
        {"connected", {{"connected", true}, {"connection_repaired", false}}, true, 0, true},
        {"connected", {{"connection_repaired", true}}, true, 0, true},
        {"disconnect", {{"full", false}}, true, 0, true},
        {"disconnect", {}, true, 0, true},
        {"other", {{"full", true}}, false, 0, true},
        {"Disconnect", {{"full", true}}, false, 0, true},
        {"connected", {{"connected", true}, {"connection_repaired", true}}, true, 1, true},
        {"disconnect", {{"full", true}}, true, 1, false},
    };
    // The totals in the table are absolute, so the queue has to be empty before the first case.
    ASSERT_EQ(Requests().GetNumPending(), 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Logs on and links again before every event, so that each row starts with both flags true
        // whatever the previous one did.
        Feed("0 11 0 1 7 9 0");
        std::unique_ptr<IEvent> event(CreateEventA(c.name));
        for (const auto& param : c.params) {
            event->SetBool(param.first, param.second);
        }
        EXPECT_EQ(g_HalvaronUser.OnEvent(event.get()), c.result);
        EXPECT_EQ(Requests().GetNumPending(), c.pendingAfter);
        EXPECT_EQ(g_HalvaronUser.IsLoggedOn(), c.loggedOnAfter);
        EXPECT_EQ(g_HalvaronUser.IsAccountLinked(), c.loggedOnAfter);
    }
    EXPECT_FALSE(g_HalvaronUser.OnEvent(nullptr));
}

// The request manager hands every line of a received message to the user object, in order; a
// repeated answer gives no second result.
TEST_F(UserTest, EveryLineOfAMessageReachesItsHandler) {
    // Logs on without a link, so that a linked flag at the end can only come from the message
    // below.
    Feed("0 11 0 1 7 9 -1");
    m_delivered.clear();
    m_connection.refreshes = 0;
    Await(new CHalvaronUserRequest(USER_REQUEST_LINK_ACCOUNT), 21);
    Await(new CHalvaronUserStatRequest(USERSTAT_REQUEST_CURRENT_STATS), 22);
    SendQueued();
    // Both requests must be awaiting, otherwise the lines below would count as answers to nothing
    // and give no result.
    ASSERT_EQ(Requests().GetNumAwaiting(), 2u);
    CPacket packet(false);
    packet.Initialize(64);
    packet.WriteString("2 21 0 1");
    packet.WriteString("1 22 2 \"1,aaaaaaProgr,1,4,1;\"");
    packet.WriteString("2 21 0 0");
    packet.WriteByte(0);
    ::testing::internal::CaptureStdout();
    // The first line uses up request 21, so the later "2 21 0 0" answers nothing: it posts no
    // second result. All three lines still refresh the repair deadline.
    Requests().ReceivePacket(&packet);
    ::testing::internal::GetCapturedStdout();
    // Has to come before the achievement check as well, because a statistics list becomes readable
    // only when results are delivered.
    g_CallbackManager.RunCallbacks();
    ASSERT_EQ(m_delivered.size(), 1u);
    EXPECT_EQ(m_delivered[0].id, CALLBACK_LINK_ACCOUNT_RESULT);
    EXPECT_EQ(m_delivered[0].bytes, Words({1}));
    EXPECT_TRUE(g_HalvaronUser.IsAccountLinked());
    EXPECT_EQ(g_HalvaronUserStats.GetNumAchievements(), 1u);
    EXPECT_EQ(m_connection.refreshes, 3);
}

// A line that answers no request still awaited gives no result and changes no flag; lines
// that carry no result are handled as ever.
TEST_F(UserTest, LineAnsweringNothingGivesNoResult) {
    struct Case {
        const char* line;
        bool loggedOnAfter;  // logged on, not linked, before the line
        bool linkedAfter;
        const char* output;
        int refreshes;
    };
    // The log-on, link and statistics lines change nothing here, although the same lines would if
    // awaited. Keep-alive, disconnect and unknown subtypes act as usual: keep-alive refreshes
    // twice, and the disconnect clears the log-on flag and prints its reason.
    const Case cases[] = {
        {"0 11 0 1 7 9 0", true, false, "", 1},
        {"0 11 0 2 7 9 0", true, false, "", 1},
        {"2 11 0 1", true, false, "", 1},
        {"1 11 1 1", true, false, "", 1},
        {"1 11 2 \"5,b,1,1,1;\"", true, false, "", 1},
        {"0 11 2", true, false, "", 2},
        {"0 11 3 0 \"maintenance\"", false, false, "Disconnected ! Reason : maintenance\n", 1},
        {"0 11 7", true, false, "Unsupported user request : 7\n", 1},
    };
    // One object listens under both ids, so its count covers received and stored results together.
    // It is a local variable and must be unregistered before the test returns.
    Results statsResults;
    g_CallbackManager.RegisterCallback(&statsResults, CALLBACK_USERSTATS_RECEIVED);
    g_CallbackManager.RegisterCallback(&statsResults, CALLBACK_USERSTATS_STORED);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        std::unique_ptr<IEvent> full(CreateEventA("disconnect"));
        full->SetBool("full", true);
        g_HalvaronUser.OnEvent(full.get());
        // Logged on but not linked is the state in which a wrongly accepted link or log-on line
        // would show, because it would set the linked flag.
        Feed("0 1 0 1 7 9 -1");
        m_delivered.clear();
        m_connection.refreshes = 0;
        ::testing::internal::CaptureStdout();
        // The second argument says that the line answers no awaited request. Feed leaves it out,
        // which is why the same lines give results there.
        g_HalvaronUser.OnPacket(c.line, false);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.output);
        g_CallbackManager.RunCallbacks();
        EXPECT_TRUE(m_delivered.empty());
        EXPECT_EQ(statsResults.count, 0);
        // Checked after the delivery, since a list that had been accepted by mistake would not be
        // visible earlier.
        EXPECT_EQ(g_HalvaronUserStats.GetNumStats(), 0u);
        EXPECT_EQ(g_HalvaronUser.IsLoggedOn(), c.loggedOnAfter);
        EXPECT_EQ(g_HalvaronUser.IsAccountLinked(), c.linkedAfter);
        EXPECT_EQ(m_connection.refreshes, c.refreshes);
    }
    g_CallbackManager.UnregisterCallback(&statsResults, CALLBACK_USERSTATS_RECEIVED);
    g_CallbackManager.UnregisterCallback(&statsResults, CALLBACK_USERSTATS_STORED);
}

TEST_F(UserTest, RegisteredUnderItsVersionName) {
    // Starts at a value other than 0, so the check below proves that CreateInterface wrote its
    // return code.
    int rc = -1;
    EXPECT_EQ(CreateInterface("HalvaronUser001", &rc),
              static_cast<IHalvaronUser*>(&g_HalvaronUser));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(GetHalvaronUser(), GetHalvaronUser());
}

}  // namespace
