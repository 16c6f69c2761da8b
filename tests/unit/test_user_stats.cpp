// The user-statistics object: statistics answers, the list it takes in, the store text, the
// achievements and the log-on rule of every operation.
#include <gtest/gtest.h>

#include <cstdlib>

#include <atomic>
#include <charconv>
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "HalvaronCallbacks.h"
#include "HalvaronConnectionManager.h"
#include "HalvaronUser.h"
#include "Platform.h"
#include "TestSupport.h"
#include "halvaron/HalvaronAPI.h"
#include "halvaronrequestmanager.h"
#include "halvaronuserstats.h"

// The records held besides the ones the game reads: replaced ones and ones still waiting.
struct UserStatsTestPeer {
    static size_t HeldApart() {
        return g_HalvaronUserStats.m_retiredStats.size() +
               g_HalvaronUserStats.m_receivedStats.size();
    }
};

namespace {

// Connected and accepting every batch, so that a batch shows the queued request lines.
class FakeConnectionManager : public IHalvaronConnectionManager {
public:
    bool Init() override { return true; }
    void Shutdown() override {}
    bool IsConnected() override { return true; }
    bool IsReady() override { return true; }
    bool RequestConnection() override { return true; }
    void Disconnect(bool) override {}
    bool TransmitPacket(CPacket*) override { return true; }
    void RefreshRepairDeadline() override {}
};

class Results : public CHalvaronCallbackBase {
public:
    // Reads the first byte of the result as a bool, so it may be registered only for results that
    // begin with one.
    void OnCallback(void* data) override { values.push_back(*static_cast<bool*>(data)); }
    std::vector<bool> values;
};

class UserStatsTest : public ::testing::Test {
protected:
    // Swaps in a connection manager that accepts everything and registers one recorder for each
    // kind of statistics result. Statistics and log-on state live in global objects and are not
    // reset here, so each test sets up the list and log-on state it depends on.
    void SetUp() override {
        m_previous = CSingleton<IHalvaronConnectionManager>::ms_pInstance;
        CSingleton<IHalvaronConnectionManager>::ms_pInstance = &m_connection;
        g_CallbackManager.RegisterCallback(&m_received, CALLBACK_USERSTATS_RECEIVED);
        g_CallbackManager.RegisterCallback(&m_stored, CALLBACK_USERSTATS_STORED);
    }
    // Undoes SetUp before the fixture's members are destroyed, since the callback manager and the
    // singleton pointer refer to them.
    void TearDown() override {
        g_CallbackManager.UnregisterCallback(&m_received, CALLBACK_USERSTATS_RECEIVED);
        g_CallbackManager.UnregisterCallback(&m_stored, CALLBACK_USERSTATS_STORED);
        CSingleton<IHalvaronConnectionManager>::ms_pInstance = m_previous;
    }
    static void LogOn() {
        // The last token is -1, so this logs on without linking an account. Going through a real
        // answer line sets the same flag that the statistics operations check.
        Quiet([] { g_HalvaronUser.OnPacket("0 1 0 1 0 0 -1"); });
    }
    static void LogOff() {
        Quiet([] { g_HalvaronUser.OnPacket("0 1 3"); });
    }
    // Takes in a statistics list as the service sends it.
    void List(const std::string& list) {
        // The quotes keep the whole list together as the fourth token, even where a field contains
        // a space. The line goes straight to the statistics object, so no request has to be
        // awaiting it.
        g_HalvaronUserStats.OnAnswer("1 77 2 \"" + list + "\"");
        // OnAnswer alone does not make the list readable; it is taken in when results are
        // delivered, so a test could not see it without this call.
        g_CallbackManager.RunCallbacks();
    }
    // Runs f and returns what it printed. googletest allows one capture of standard output at a
    // time, so f must not start another.
    template <typename F>
    static std::string Quiet(F f) {
        ::testing::internal::CaptureStdout();
        f();
        return ::testing::internal::GetCapturedStdout();
    }
    // The request lines of the next batch, as the request manager prints them.
    static std::vector<std::string> Batch() {
        // Moves the test clock forward instead of waiting, so that the manager's next batch is due
        // however recently the last one went out.
        PlatformTesting::AdvanceClock(61.0);
        const std::string output =
            Quiet([] { CSingleton<CHalvaronRequestManager>::ms_pInstance->ManageRequests(false); });
        std::vector<std::string> lines;
        size_t at = 0;
        // Each request is printed between ` : "` and a closing quote at the end of the line. The
        // marker is four characters long, and the five taken from the length are the marker plus
        // the closing quote: for ` : "ab"` the newline is at 7 and the length is 7 - 0 - 5 = 2.
        while ((at = output.find(" : \"", at)) != std::string::npos) {
            const size_t end = output.find('\n', at);
            lines.push_back(output.substr(at + 4, end - at - 5));
            at = end;
        }
        return lines;
    }
    // The argument of a request line: what stands between its first and last double quote.
    static std::string Argument(const std::string& line) {
        // For `1 5 1 "7,12;"` the quotes are at 6 and 12, so five characters are taken and the
        // result is `7,12;`. A line without a quote gives an empty string.
        const size_t first = line.find('"');
        return first == std::string::npos ? ""
                                          : line.substr(first + 1, line.rfind('"') - first - 1);
    }
    static size_t Pending() {
        return CSingleton<CHalvaronRequestManager>::ms_pInstance->GetNumPending();
    }

    // Tests call the operations through the public interface, while answer lines go to the global
    // object behind it. Both names refer to the same object.
    IHalvaronUserStats& stats = g_HalvaronUserStats;
    testsupport::ScopedWorkingDirectory m_directory;
    FakeConnectionManager m_connection;
    IHalvaronConnectionManager* m_previous = nullptr;
    Results m_received;
    Results m_stored;
};

// Being logged on rules out the log-on rule as the cause, so the refusals come from the missing
// list. Type 0 is the answer for an unknown name. The test needs a process in which no list has
// been taken in yet.
TEST_F(UserStatsTest, NothingBeforeTheFirstList) {
    LogOn();
    EXPECT_EQ(stats.GetNumStats(), 0u);
    EXPECT_EQ(stats.GetNumAchievements(), 0u);
    EXPECT_EQ(stats.GetStatType("Wins"), 0);
    float value = 0;
    EXPECT_FALSE(stats.GetStat("Wins", &value));
    EXPECT_FALSE(stats.Slot9(1));
}

TEST_F(UserStatsTest, AnswerLines) {
    struct Case {
        const char* line;
        std::vector<bool> received;
        std::vector<bool> stored;
        unsigned stats;
    };
    // A store answer needs exactly four tokens, and its last one is read as a number: 7 counts as
    // true and x, read as 0, as false. A list answer may have three or four tokens, with or
    // without quotes. Lines of another length or subtype leave the old list alone.
    const std::vector<Case> cases = {
        {"1 5 1 1", {}, {true}, 1},
        {"1 5 1 0", {}, {false}, 1},
        {"1 5 1 7", {}, {true}, 1},
        {"1 5 1 x", {}, {false}, 1},
        {"1 5 1", {}, {}, 1},
        {"1 5 1 1 1", {}, {}, 1},
        {"1 5 2 \"1,a,1,1,1;\" x", {}, {}, 1},
        // The list of a player without statistics: its empty quoted part gives no token, and
        // the three tokens are an empty list, not a line to ignore.
        {"1 5 2 \"\"", {true}, {}, 0},
        {"1 5 2", {true}, {}, 0},
        {"1 5 3 1", {}, {}, 1},
        {"1 5", {}, {}, 1},
        {"1 5 2 \";\"", {true}, {}, 0},
        {"1 5 2 \"1,a,1,1,1;2,b,1,1,1;\"", {true}, {}, 2},
        {"1 5 2 1,a,1,1,1", {true}, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        m_received.values.clear();
        m_stored.values.clear();
        // Gives every case a known list of one record. A count of 0 afterwards therefore means
        // that an empty list replaced it, not that the line was ignored.
        List("9,keep,1,1,1;");
        // List has just delivered a result of its own, which must not be counted for the line
        // under test.
        m_received.values.clear();
        g_HalvaronUserStats.OnAnswer(c.line);
        g_CallbackManager.RunCallbacks();
        EXPECT_EQ(m_received.values, c.received);
        EXPECT_EQ(m_stored.values, c.stored);
        EXPECT_EQ(stats.GetNumStats(), c.stats);
    }
}

TEST_F(UserStatsTest, ListsAndAchievements) {
    struct Achievement {
        const char* name;
        bool achieved;
    };
    struct Case {
        const char* list;
        std::vector<std::string> stats;
        std::vector<Achievement> achievements;
    };
    // The fields are id, name, target, type and current value. A type 4 record also makes an
    // achievement, named after the statistic without its last five characters: "abcdefgh" gives
    // "abc" and "abcde" gives an empty name, while "abcd" is too short and stays whole. It is
    // achieved when target and current value are equal as integers.
    const std::vector<Case> cases = {
        {"1,abcdefgh,10,4,3;2,xy,0,1,7.5;", {"abcdefgh", "xy"}, {{"abc", false}}},
        {"1,abcde,1,4,1;2,abcd,1,4,0;", {"abcde", "abcd"}, {{"", true}, {"abcd", false}}},
        // Target and current are truncated toward zero: 10.9 and 10.2 both give 10.
        {"1,TenProgr,10.9,4,10.2;", {"TenProgr"}, {{"Ten", true}}},
        {"1,NegProgr,-2,4,-2.5;", {"NegProgr"}, {{"Neg", true}}},
        // Achieved means equal, not at least.
        {"1,OverProgr,10,4,12;", {"OverProgr"}, {{"Over", false}}},
        // Runs of separators count as one; fields after the fifth are ignored.
        {";;1,a,1,1,1,extra;;;2,b,1,1,1;;", {"a", "b"}, {}},
        // Records of fewer than five fields are skipped; indices stay right.
        {"1,a,1,1,1;2,bb;,,,,;3,cccccProgr,5,4,1;", {"a", "cccccProgr"}, {{"ccccc", false}}},
        {";", {}, {}},
        // Values beyond the int range or no number at all give defined results.
        {"1,HugeProgr,1e30,4,nan;", {"HugeProgr"}, {{"Huge", false}}},
    };
    LogOn();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        List(c.list);
        // Stops the test on a wrong count, because asking for a name past the end raises an
        // assertion box in the statistics object.
        ASSERT_EQ(stats.GetNumStats(), c.stats.size());
        for (unsigned i = 0; i < c.stats.size(); ++i) {
            EXPECT_EQ(stats.GetStatName(i), c.stats[i]);
        }
        ASSERT_EQ(stats.GetNumAchievements(), c.achievements.size());
        for (unsigned i = 0; i < c.achievements.size(); ++i) {
            EXPECT_EQ(stats.GetAchievementName(i), std::string(c.achievements[i].name));
            // Begins with the wrong value, so the comparison fails if GetAchievement returns true
            // without writing the result.
            bool achieved = !c.achievements[i].achieved;
            EXPECT_TRUE(stats.GetAchievement(c.achievements[i].name, &achieved));
            EXPECT_EQ(achieved, c.achievements[i].achieved);
        }
    }
}

TEST_F(UserStatsTest, ValuesAndTypes) {
    LogOn();
    List("7,Wins,0,1,12.75;8,Zero,0,0,1;9,Rate,0,3,4;10,Huge,0,1,-1e30;11,NaN,0,1,nan;");
    EXPECT_EQ(stats.GetStatType("Wins"), 1);
    EXPECT_EQ(stats.GetStatType("Rate"), STAT_TYPE_AVERAGE_RATE);
    // Names must match in case and in full, so neither "wins" nor "Win" finds "Wins".
    EXPECT_EQ(stats.GetStatType("wins"), 0);
    EXPECT_EQ(stats.GetStatType("Win"), 0);
    EXPECT_EQ(stats.GetStatType(nullptr), 0);
    float f = 0;
    int i = 0;
    EXPECT_TRUE(stats.GetStat("Wins", &f));
    EXPECT_FLOAT_EQ(f, 12.75f);
    // Reading through an int pointer drops the fraction, so 12.75 comes back as 12.
    EXPECT_TRUE(stats.GetStat("Wins", &i));
    EXPECT_EQ(i, 12);
    // The cast picks the float overload; a plain nullptr would be ambiguous between the float and
    // int versions.
    EXPECT_FALSE(stats.GetStat("Wins", static_cast<float*>(nullptr)));
    EXPECT_FALSE(stats.GetStat(nullptr, &f));
    // Type 0 counts as unknown though it is listed.
    EXPECT_EQ(stats.GetNumStats(), 5u);
    EXPECT_FALSE(stats.GetStat("Zero", &f));
    EXPECT_FALSE(stats.SetStat("Zero", 1.0f));
    // Converting an out-of-range float or a NaN straight to int is undefined in C++. The object
    // gives fixed answers instead: -1e30 becomes the smallest int and NaN becomes 0.
    EXPECT_TRUE(stats.GetStat("Huge", &i));
    EXPECT_EQ(i, INT_MIN);
    EXPECT_TRUE(stats.GetStat("NaN", &i));
    EXPECT_EQ(i, 0);
    EXPECT_FALSE(stats.SetStat("Missing", 1));
}

TEST_F(UserStatsTest, StoreTextHoldsTheChangedValuesInListOrder) {
    LogOn();
    // The ids run downwards and the values are set in another order than listed, so the expected
    // text can only follow the list's own order.
    List("9,Second,0,1,0;7,First,0,1,0;5,Other,0,1,0;");
    EXPECT_TRUE(stats.SetStat("First", 12));
    EXPECT_TRUE(stats.SetStat("Second", 0.5f));
    const size_t before = Pending();
    EXPECT_TRUE(stats.StoreStats());
    EXPECT_EQ(Pending(), before + 1);
    // Sent values no longer count as changed.
    EXPECT_TRUE(stats.StoreStats());
    EXPECT_EQ(Pending(), before + 1);
    const std::vector<std::string> batch = Batch();
    ASSERT_EQ(batch.size(), before + 1);
    EXPECT_EQ(batch.back().substr(0, 2), "1 ");
    // The search from position 2 finds the space after the request id, whatever its length, so
    // this checks the third token without knowing the id.
    EXPECT_EQ(batch.back().substr(batch.back().find(' ', 2), 3), " 1 ");
    // Each changed value is written as id, comma, value and a closing semicolon. Id 5 is missing
    // because its value was never set.
    EXPECT_EQ(Argument(batch.back()), "9,0.5;7,12;");
}

// Six significant digits wherever they read back as the value set, else the fewest of seven,
// eight and nine digits that do; the same text in any locale the game sets.
TEST_F(UserStatsTest, StoreTextKeepsEveryValueAsSet) {
    LogOn();
    // 1234567 shows why six digits are not enough: they would give 1.23457e+06, which reads back
    // as 1234570. Seven digits keep the value, so no more are used.
    struct Case {
        float value;
        const char* text;
    } cases[] = {
        // six digits
        {12.0f, "12"},
        {0.5f, "0.5"},
        {100.0f, "100"},
        {-7.0f, "-7"},
        {100000.0f, "100000"},
        {300000.0f, "300000"},
        {0.0001f, "0.0001"},
        {1e-05f, "1e-05"},
        {1e+10f, "1e+10"},
        {4.25f, "4.25"},
        // more digits, where six would store another value
        {1234567.0f, "1234567"},
        {16777216.0f, "16777216"},
        {1234.5678f, "1234.5677"},
        {3.14159265f, "3.1415927"},
        {1.00000012f, "1.0000001"},
    };
    // A decimal comma from the game's locale would break the text, because commas already separate
    // the id from the value.
    testsupport::InBothLocales([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.text);
            // Taking the list in again puts the value back to 0 and drops any change, so each
            // store text holds one case alone.
            List("4,Value,0,2,0;");
            EXPECT_TRUE(stats.SetStat("Value", c.value));
            EXPECT_TRUE(stats.StoreStats());
            const std::string sent = Argument(Batch().back());
            EXPECT_EQ(sent, std::string("4,") + c.text + ";");
            // The service reads the value back exactly.
            float back = 0;
            // Skips the two characters "4," and stops before the closing semicolon, so the id must
            // stay one digit long. from_chars ignores the locale and therefore gives the same
            // reading in both runs.
            std::from_chars(sent.data() + 2, sent.data() + sent.size() - 1, back);
            EXPECT_EQ(back, c.value);
        }
    });
}

// The list's numbers as atof reads them in the C locale, whatever locale the game set.
TEST_F(UserStatsTest, ListValuesReadAsInTheCLocale) {
    LogOn();
#if defined(_WIN32)
    const float kHexValue = 0.0f;  // the atof of msvcrt reads no hexadecimal
#else
    const float kHexValue = 16.0f;
#endif
    // A leading space or plus sign is accepted, text after the number is ignored, and a field
    // without a number reads as 0.
    struct Case {
        const char* field;
        float value;
    } cases[] = {
        {"4.25", 4.25f},    {"-2.5e-3", -0.0025f}, {"1e+10", 1e+10f}, {" +7.5", 7.5f},
        {"12.5abc", 12.5f}, {"0x10", kHexValue},   {"x", 0.0f},
    };
    testsupport::InBothLocales([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.field);
            List(std::string("4,Value,0,2,") + c.field + ";");
            // Differs from every expected value, including the 0 expected for "x", so a read that
            // wrote nothing would be noticed.
            float value = -1;
            EXPECT_TRUE(stats.GetStat("Value", &value));
            EXPECT_EQ(value, c.value);
        }
    });
}

// Values that came from a list do not count as changed. StoreStats still returns true, since
// having nothing to send is not a failure.
TEST_F(UserStatsTest, NothingChangedSendsNothing) {
    LogOn();
    List("7,First,0,1,0;");
    const size_t before = Pending();
    EXPECT_TRUE(stats.StoreStats());
    EXPECT_EQ(Pending(), before);
}

TEST_F(UserStatsTest, IntegerAtTheMaximumUnlocksTheAchievement) {
    LogOn();
    List("3,WinsProgr,10,4,2;4,LossProgr,10,4,2;");
    bool achieved = true;
    // The float overload stores 15 as given, above the target of 10, and does not unlock the
    // achievement.
    EXPECT_TRUE(stats.SetStat("LossProgr", 15.0f));
    EXPECT_TRUE(stats.GetAchievement("Loss", &achieved));
    EXPECT_FALSE(achieved);
    float value = 0;
    EXPECT_TRUE(stats.GetStat("LossProgr", &value));
    EXPECT_FLOAT_EQ(value, 15.0f);

    EXPECT_TRUE(stats.SetStat("WinsProgr", 9));
    EXPECT_TRUE(stats.GetAchievement("Wins", &achieved));
    EXPECT_FALSE(achieved);
    // The int overload limits the value to the target: 15 is stored as 10 and the achievement
    // unlocks. The 9 set before stays below the target and unlocks nothing.
    EXPECT_TRUE(stats.SetStat("WinsProgr", 15));
    EXPECT_TRUE(stats.GetAchievement("Wins", &achieved));
    EXPECT_TRUE(achieved);
    EXPECT_TRUE(stats.GetStat("WinsProgr", &value));
    EXPECT_FLOAT_EQ(value, 10.0f);
    EXPECT_TRUE(stats.StoreStats());
    // Both changes are sent, the limited 10 for id 3 and the unlimited 15 for id 4.
    EXPECT_EQ(Argument(Batch().back()), "3,10;4,15;");
}

TEST_F(UserStatsTest, AchievementsByName) {
    LogOn();
    // Both names lose their last five letters and become "Same". A lookup takes the first match in
    // list order, so the second record can be reached only by its statistic name.
    List("1,SameAAAAA,5,4,0;2,SameBBBBB,7,4,0;");
    EXPECT_EQ(stats.GetNumAchievements(), 2u);
    bool achieved = true;
    EXPECT_FALSE(stats.GetAchievement("Same", nullptr));
    EXPECT_FALSE(stats.GetAchievement("Missing", &achieved));
    EXPECT_FALSE(stats.SetAchievement("Missing"));
    EXPECT_FALSE(stats.SetAchievement(nullptr));
    // Unlocking sets the statistic behind the achievement to its target, here 5, and leaves the
    // other "Same" at 0.
    EXPECT_TRUE(stats.SetAchievement("Same"));
    float value = 0;
    EXPECT_TRUE(stats.GetStat("SameAAAAA", &value));
    EXPECT_FLOAT_EQ(value, 5.0f);
    EXPECT_TRUE(stats.GetStat("SameBBBBB", &value));
    EXPECT_FLOAT_EQ(value, 0.0f);
    // Readable without a log-on.
    LogOff();
    EXPECT_TRUE(stats.GetAchievement("Same", &achieved));
    EXPECT_TRUE(achieved);
    // Setting an achievement that is already unlocked succeeds, and this call does not need a
    // log-on either.
    EXPECT_TRUE(stats.SetAchievement("Same"));
    EXPECT_EQ(stats.GetStatType("SameAAAAA"), 4);
}

TEST_F(UserStatsTest, AverageRate) {
    LogOn();
    List("1,Rate,0,3,4;2,Plain,0,1,4;");
    // The expected 3 is the mean of the old value 4 and the new rate 10 / 5.0 = 2.
    EXPECT_TRUE(stats.UpdateAverageRateStat("Rate", 10, 5.0));
    float value = 0;
    EXPECT_TRUE(stats.GetStat("Rate", &value));
    EXPECT_FLOAT_EQ(value, 3.0f);
    // The statistic exists but has type 1, and only type 3 takes an average-rate update.
    EXPECT_FALSE(stats.UpdateAverageRateStat("Plain", 10, 5.0));
    EXPECT_FALSE(stats.UpdateAverageRateStat("Missing", 10, 5.0));
    EXPECT_TRUE(stats.StoreStats());
    EXPECT_EQ(Argument(Batch().back()), "1,3;");
}

TEST_F(UserStatsTest, LogOnRule) {
    // The list is taken in although nobody is logged on; the rule applies to the operations below,
    // not to answers from the service.
    List("1,Rate,0,3,4;2,WinsProgr,10,4,0;");
    float f = 0;
    int i = 0;
    const size_t before = Pending();
    EXPECT_FALSE(stats.RequestCurrentStats());
    EXPECT_FALSE(stats.StoreStats());
    EXPECT_FALSE(stats.GetStat("Rate", &f));
    EXPECT_FALSE(stats.GetStat("Rate", &i));
    EXPECT_FALSE(stats.SetStat("Rate", 1.0f));
    // Without a log-on this has no effect at all: 10 would reach the target, yet the achievement
    // is still locked when it is read below.
    EXPECT_FALSE(stats.SetStat("WinsProgr", 10));
    EXPECT_FALSE(stats.UpdateAverageRateStat("Rate", 1, 1.0));
    EXPECT_EQ(Pending(), before);
    // The records stay readable.
    EXPECT_EQ(stats.GetNumStats(), 2u);
    EXPECT_EQ(stats.GetStatType("Rate"), 3);
    bool achieved = true;
    EXPECT_TRUE(stats.GetAchievement("Wins", &achieved));
    EXPECT_FALSE(achieved);

    // A change made while logged on survives a refused StoreStats.
    LogOn();
    EXPECT_TRUE(stats.SetStat("Rate", 2.5f));
    LogOff();
    EXPECT_FALSE(stats.StoreStats());
    LogOn();
    EXPECT_TRUE(stats.RequestCurrentStats());
    EXPECT_TRUE(stats.RequestCurrentStats());  // replaces the queued one
    EXPECT_EQ(Pending(), before + 1);
    EXPECT_TRUE(stats.StoreStats());
    EXPECT_EQ(Pending(), before + 2);
    // The store request was queued after the statistics request, so it is the last line of the
    // batch. The 2.5 set before the log-off is still marked as changed.
    EXPECT_EQ(Argument(Batch().back()), "1,2.5;");
}

TEST_F(UserStatsTest, NewListReplacesBothListsAndUnsavedValues) {
    LogOn();
    List("1,AProgr,1,4,0;2,BProgr,1,4,0;3,C,1,1,0;");
    EXPECT_EQ(stats.GetNumAchievements(), 2u);
    // Leaves a change unsent on purpose. If it outlived the next list, the store text would also
    // contain an entry for id 3.
    EXPECT_TRUE(stats.SetStat("C", 5.0f));
    List("4,X,1,1,0;5,DProgr,3,4,3;");
    EXPECT_EQ(stats.GetNumStats(), 2u);
    EXPECT_EQ(stats.GetNumAchievements(), 1u);
    // The list already gives DProgr its target value of 3, but unlocking it still marks the value
    // as changed. That is why "5,3;" is sent below.
    EXPECT_TRUE(stats.SetAchievement("D"));
    float value = 0;
    EXPECT_TRUE(stats.GetStat("DProgr", &value));
    EXPECT_FLOAT_EQ(value, 3.0f);
    // The unsaved change went with the old records; only the unlock is sent.
    EXPECT_TRUE(stats.StoreStats());
    EXPECT_EQ(Argument(Batch().back()), "5,3;");
}

// A list received between two calls of the game changes nothing the game reads until the next
// delivery of results, where callback 301 already finds it.
TEST_F(UserStatsTest, NewListIsTakenInAtTheStartOfTheDelivery) {
    PlatformTesting::SetMessageBoxAnswer(IDIGNORE);
    std::string list;
    // With 300 records, index 299 is valid in the old list and far past the end of the one-record
    // list that follows. Reading it too late would raise an assertion box, which the box count
    // would show.
    for (int n = 0; n < 300; ++n) {
        list += std::to_string(n) + ",S" + std::to_string(n) + ",1,1,0;";
    }
    List(list);
    const int boxes = PlatformTesting::MessageBoxCount();
    ASSERT_EQ(stats.GetNumStats(), 300u);
    // Calls OnAnswer directly because List would also run the callbacks, and the checks below are
    // about the time before that.
    g_HalvaronUserStats.OnAnswer("1 78 2 \"1,OneProgr,1,4,0;\"");
    EXPECT_STREQ(stats.GetStatName(299), "S299");
    EXPECT_EQ(stats.GetNumStats(), 300u);
    EXPECT_EQ(stats.GetStatType("S7"), 1);
    EXPECT_EQ(stats.GetNumAchievements(), 0u);
    EXPECT_EQ(PlatformTesting::MessageBoxCount(), boxes);

    // Reads the count from inside the callback, which shows that the new list is in place before
    // the game hears of it.
    struct Reader : CHalvaronCallbackBase {
        void OnCallback(void*) override { seen = g_HalvaronUserStats.GetNumStats(); }
        unsigned seen = 0;
    } reader;
    g_CallbackManager.RegisterCallback(&reader, CALLBACK_USERSTATS_RECEIVED);
    g_CallbackManager.RunCallbacks();
    g_CallbackManager.UnregisterCallback(&reader, CALLBACK_USERSTATS_RECEIVED);
    EXPECT_EQ(reader.seen, 1u);
    EXPECT_EQ(stats.GetNumAchievements(), 1u);
    PlatformTesting::SetMessageBoxAnswer(-1);
}

// A name the game holds stays readable across deliveries that take in newer lists, up to its
// next statistics call; lists that arrive meanwhile keep no more than the one it could read.
TEST_F(UserStatsTest, HeldNamesStayValidUntilTheNextStatisticsCall) {
    // Long enough to live apart from their records, where a release overwrites them.
    const std::string first = "FirstListStatisticWithAVeryLongName";
    List("1," + first + "Progr,10,4,0;");
    const char* stat = stats.GetStatName(0);
    const char* achievement = stats.GetAchievementName(0);
    std::string later;
    for (int n = 0; n < 100; ++n) {
        later += std::to_string(n) + ",LaterListStatisticWithALongName" + std::to_string(n) +
                 "Progr,1,4,0;";
    }
    m_received.values.clear();
    for (int delivery = 0; delivery < 50; ++delivery) {
        g_HalvaronUserStats.OnAnswer("1 78 2 \"" + later + "\"");
        g_CallbackManager.RunCallbacks();  // callback 301 calls nothing of the statistics
    }
    EXPECT_EQ(m_received.values, std::vector<bool>(50, true));
    EXPECT_STREQ(stat, (first + "Progr").c_str());
    EXPECT_STREQ(achievement, first.c_str());
    // Only the list read last is kept for the game: the ones it never read are gone.
    EXPECT_EQ(UserStatsTestPeer::HeldApart(), 1u);

    // The next call reads the newest list and frees the one replaced.
    EXPECT_EQ(stats.GetNumStats(), 100u);
    EXPECT_EQ(UserStatsTestPeer::HeldApart(), 0u);
    const char* kept = stats.GetStatName(99);
    List("1,Short,1,1,0;");
    EXPECT_STREQ(kept, "LaterListStatisticWithALongName99Progr");
    EXPECT_STREQ(stats.GetStatName(0), "Short");
}

// One list brings at most 65,536 records, counted as the list splits them. A longer one is
// refused with one warning and callback 301 false, and the list the game reads stays.
TEST_F(UserStatsTest, ListsOfMoreThan65536RecordsAreRefused) {
    static std::vector<std::string> warnings;
    PlatformTesting::SetDebugOutputHook([](const char* text) { warnings.push_back(text); });
    struct Case {
        const char* what;
        int records;
        const char* separator;
        const char* extra;  // a record after the others
        bool taken;
    };
    const Case cases[] = {
        {"exactly the bound", 65536, ";", "", true},
        {"the bound, runs of separators", 65536, ";;", ";", true},
        {"one past the bound", 65537, ";", "", false},
        {"the bound and a record of too few fields", 65536, ";", "x;", false},
        {"ten times the bound", 655360, ";", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        List("1,Before,1,1,0;");
        warnings.clear();
        m_received.values.clear();
        std::string list = c.separator;
        for (int n = 0; n < c.records; ++n) {
            list += std::to_string(n) + ",S" + std::to_string(n) + ",1,1,0" + c.separator;
        }
        List(list + c.extra);
        EXPECT_EQ(m_received.values, std::vector<bool>{c.taken});
        if (c.taken) {
            EXPECT_TRUE(warnings.empty());
            ASSERT_EQ(stats.GetNumStats(), 65536u);
            EXPECT_STREQ(stats.GetStatName(65535), "S65535");
        } else {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_NE(warnings[0].find("Refusing a statistics list of"), std::string::npos);
            EXPECT_EQ(warnings[0].back(), '\n');
            ASSERT_EQ(stats.GetNumStats(), 1u);
            EXPECT_STREQ(stats.GetStatName(0), "Before");
        }
    }
    PlatformTesting::SetDebugOutputHook(nullptr);
}

TEST_F(UserStatsTest, NamesPastTheEndAreEmptyAfterTheAssertion) {
    PlatformTesting::SetMessageBoxAnswer(IDIGNORE);
    List("1,Only,1,1,0;");
    const int boxes = PlatformTesting::MessageBoxCount();
    // With one record, index 1 is the first one past the end. The box is answered with "ignore",
    // and the call then returns an empty string rather than null.
    EXPECT_STREQ(stats.GetStatName(1), "");
    EXPECT_EQ(PlatformTesting::MessageBoxCount(), boxes + 1);
    // The box text holds the failed condition letter for letter, spaces included, so rewording the
    // assertion in the code means changing it here too.
    EXPECT_NE(std::string(PlatformTesting::LastMessageBoxText()).find("iStat < GetNumStats( )"),
              std::string::npos);
    // The only record has type 1, which makes no achievement, so even index 0 is past the end.
    EXPECT_STREQ(stats.GetAchievementName(0), "");
    EXPECT_EQ(PlatformTesting::MessageBoxCount(), boxes + 2);
    EXPECT_NE(std::string(PlatformTesting::LastMessageBoxText())
                  .find("iAchievement < GetNumAchievements( )"),
              std::string::npos);
    PlatformTesting::SetMessageBoxAnswer(-1);
}

TEST_F(UserStatsTest, TwoHundredAchievementsArriveWhole) {
    std::string list;
    for (int n = 0; n < 200; ++n) {
        // The current value runs from 0 to 10 against a target of 10, so some records are achieved
        // and others are not. For n = 10 it is 10 % 11 = 10, which equals the target.
        list += std::to_string(n) + ",Achievement" + std::to_string(n) + "Progr,10,4," +
                std::to_string(n % 11) + ";";
    }
    List(list);
    ASSERT_EQ(stats.GetNumStats(), 200u);
    ASSERT_EQ(stats.GetNumAchievements(), 200u);
    EXPECT_STREQ(stats.GetAchievementName(199), "Achievement199");
    bool achieved = false;
    EXPECT_TRUE(stats.GetAchievement("Achievement10", &achieved));
    EXPECT_TRUE(achieved);
}

// The connection thread hands lists over while the game reads: the game sees whole lists only.
TEST_F(UserStatsTest, ListsChangeHandsWhole) {
    // Taken in before the thread starts, because the check below accepts a list of one or three
    // records and would fail on an empty one.
    List("1,x,1,1,0;");
    std::atomic<bool> done(false);
    std::thread connection([&] {
        for (int n = 0; n < 2000; ++n) {
            // Even rounds send one record and odd rounds three. The last round is 1999, so the
            // three-record list is the newest.
            g_HalvaronUserStats.OnAnswer(n % 2
                                             ? "1 1 2 \"1,aProgr,1,4,0;2,b,1,1,0;3,cProgr,1,4,0;\""
                                             : "1 1 2 \"1,x,1,1,0;\"");
        }
        done = true;
    });
    // Between two deliveries every call reads the same list, and all of it.
    auto expectOneWholeList = [this] {
        // These are separate calls, so they agree with each other only because a new list is taken
        // in during RunCallbacks, which this same thread makes between two checks.
        const unsigned numStats = stats.GetNumStats();
        const unsigned numAchievements = stats.GetNumAchievements();
        // The name "b" is in the long list alone, where its type is 1. In the short list it is
        // unknown and gives 0, so a mixture of the two lists would show up here.
        const int type = stats.GetStatType("b");
        if (numStats == 3) {
            ASSERT_EQ(2u, numAchievements);
            EXPECT_EQ(1, type);
            EXPECT_STREQ("a", stats.GetAchievementName(0));
            EXPECT_STREQ("c", stats.GetAchievementName(1));
            EXPECT_STREQ("cProgr", stats.GetStatName(2));
        } else {
            ASSERT_EQ(1u, numStats);
            EXPECT_EQ(0u, numAchievements);
            EXPECT_EQ(0, type);
            EXPECT_STREQ("x", stats.GetStatName(0));
        }
    };
    while (!done) {
        expectOneWholeList();
        g_CallbackManager.RunCallbacks();
    }
    // Every list must have been handed over before the final delivery; otherwise the last one
    // might still be missing from the check for three records.
    connection.join();
    // The newest list is the one taken in.
    g_CallbackManager.RunCallbacks();
    expectOneWholeList();
    EXPECT_EQ(3u, stats.GetNumStats());
}

}  // namespace
