#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Diagnostics.h"
#include "TestSupport.h"

namespace {

// InitLogFiles gets only the part before Errorlog.txt and Warninglog.txt, and adds these endings
// itself.
const char kErrorLog[] = "halvaronClientErrorlog.txt";
const char kWarningLog[] = "halvaronClientWarninglog.txt";

std::mutex g_debugLock;
std::string g_debugOutput;

// Appends rather than replaces, because one failed assertion sends two texts and the tests check
// their order as well.
void CollectDebugOutput(const char* text) {
    std::lock_guard<std::mutex> hold(g_debugLock);
    g_debugOutput += text;
}

// Returns a copy made under the lock, so later reports cannot change it while a test compares it.
std::string DebugOutput() {
    std::lock_guard<std::mutex> hold(g_debugLock);
    return g_debugOutput;
}

// Gives each test empty collected output and known answers: Ignore for the box and no debugger. A
// test that needs something else sets it after SetUp.
class Diagnostics : public ::testing::Test {
protected:
    void SetUp() override {
        g_debugOutput.clear();
        PlatformTesting::SetDebugOutputHook(CollectDebugOutput);
        PlatformTesting::SetMessageBoxAnswer(IDIGNORE);
        PlatformTesting::SetDebuggerPresent(0);
    }
    // The logs are closed here, while m_directory still exists; it is destroyed with the fixture
    // object, after TearDown.
    void TearDown() override {
        CloseLogFiles();
        PlatformTesting::SetDebugOutputHook(nullptr);
        PlatformTesting::SetMessageBoxAnswer(-1);
        PlatformTesting::SetDebuggerPresent(-1);
    }

    static std::string Read(const char* name) { return testsupport::ReadFile(name); }

    testsupport::ScopedWorkingDirectory m_directory;
};

// The function name expected in reports from CChecker::Check. The line number is tied to the
// source too: kCheckLine counts five lines down to the ASSERT, so adding or removing a line
// between the two breaks the tests that compare it.
const char kCheckFunction[] = "CChecker::Check";

// Builds the full dialog text. The separator is a space when the assertion has no message and a
// colon when it has one.
std::string ExpectedDialog(const std::string& expression, char separator,
                           const std::string& message, const std::string& function,
                           const std::string& file, int line) {
    return "Assertion failed : " + expression + " " + separator + " " + message +
           " \n\nFunction : " + function + "\nFile : \"" + file +
           "\" Line : " + std::to_string(line) +
           ".\n\nPlease contact the application's support team for more informations.\n"
           "Press retry to debug the application.";
}

}  // namespace

// Where the assertions of these tests stand.
const int kCheckLine = __LINE__ + 5;
// Global, as the library's classes are.
struct CChecker {
    static void Check(int value) {
        // The line below is kCheckLine.
        ASSERT(value == 1);
    }
};

TEST_F(Diagnostics, TrueAssertionDoesNothing) {
    InitLogFiles("halvaronClient");
    int shown = PlatformTesting::MessageBoxCount();
    // Evaluating the condition twice, or not at all, would leave a value other than 1.
    int evaluated = 0;
    ASSERT(++evaluated == 1);
    CChecker::Check(1);
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(PlatformTesting::MessageBoxCount(), shown);
    EXPECT_EQ(DebugOutput(), "");
    CloseLogFiles();
    EXPECT_EQ(Read(kWarningLog), "");
}

TEST_F(Diagnostics, FailedAssertionTextsByteForByte) {
    InitLogFiles("halvaronClient");
    // The box counter is compared with an earlier reading, so boxes shown by other tests do not
    // matter.
    int shown = PlatformTesting::MessageBoxCount();
    CChecker::Check(2);  // Ignore: goes on
    EXPECT_EQ(PlatformTesting::MessageBoxCount(), shown + 1);

    std::string dialog =
        ExpectedDialog("value == 1", ' ', "", kCheckFunction, __FILE__, kCheckLine);
    // With a blank separator and an empty message four spaces remain: 19 characters of heading +
    // 10 of expression + 4 spaces + 1 line feed = 34.
    EXPECT_EQ(dialog.substr(0, 34), "Assertion failed : value == 1    \n");
    EXPECT_STREQ(PlatformTesting::LastMessageBoxCaption(), "Assert Error !");
    EXPECT_EQ(PlatformTesting::LastMessageBoxText(), dialog);

    std::string warning = std::string("Assert Error : value == 1 \n   Function : ") +
                          kCheckFunction + "\n   File : \"" + __FILE__ +
                          "\", Line : " + std::to_string(kCheckLine) + "\n";
    // The warning text comes first and the dialog text second. Only the warning goes to a file,
    // where its line feeds become CR LF.
    EXPECT_EQ(DebugOutput(), warning + dialog);

    CloseLogFiles();
    std::string stored = std::string("Assert Error : value == 1 \r\n   Function : ") +
                         kCheckFunction + "\r\n   File : \"" + __FILE__ +
                         "\", Line : " + std::to_string(kCheckLine) + "\r\n";
    EXPECT_EQ(Read(kWarningLog), stored);
    EXPECT_EQ(Read(kErrorLog), "");
}

TEST_F(Diagnostics, AssertionMessageFollowsAColon) {
    InitLogFiles("halvaronClient");
    // False tells the caller not to break into a debugger, as the box was answered with Ignore.
    EXPECT_FALSE(AssertFailed("f.cpp", "i < Argc( )", 12, "IHalvaronRequestArguments::Argv",
                              "out of range"));
    EXPECT_EQ(PlatformTesting::LastMessageBoxText(),
              ExpectedDialog("i < Argc( )", ':', "out of range", "IHalvaronRequestArguments::Argv",
                             "f.cpp", 12));
    CloseLogFiles();
    EXPECT_EQ(Read(kWarningLog),
              "Assert Error : i < Argc( ) out of range\r\n"
              "   Function : IHalvaronRequestArguments::Argv\r\n"
              "   File : \"f.cpp\", Line : 12\r\n");
}

TEST_F(Diagnostics, AssertionDialogIsCutTo2047Characters) {
    std::string expression(3000, 'x');
    // The heading takes 19 characters, so 2028 of the 3000 x's fit and the function, file and line
    // are lost.
    AssertFailed("f.cpp", expression.c_str(), 1, "F", "");
    std::string dialog = PlatformTesting::LastMessageBoxText();
    EXPECT_EQ(dialog.size(), 2047u);
    EXPECT_EQ(dialog, ("Assertion failed : " + expression).substr(0, 2047));
}

TEST_F(Diagnostics, RetryBreaksOnlyWithADebugger) {
    PlatformTesting::SetMessageBoxAnswer(IDRETRY);
    PlatformTesting::SetDebuggerPresent(0);
    // Without a debugger Retry acts like Ignore: the result is false and execution continues past
    // the ASSERT. With one, the true result makes the macro break, seen as SIGTRAP.
    EXPECT_FALSE(AssertFailed("f.cpp", "e", 1, "F", ""));
    CChecker::Check(0);  // goes on

    PlatformTesting::SetDebuggerPresent(1);
    EXPECT_TRUE(AssertFailed("f.cpp", "e", 1, "F", ""));
#if !defined(_WIN32)
    // On Windows the break is a breakpoint exception, which Wine hands to its debugger.
    EXPECT_EXIT(CChecker::Check(0), ::testing::KilledBySignal(SIGTRAP), "");
#endif
}

TEST_F(Diagnostics, AbortOrNoBoxEndsTheProcessKeepingTheReport) {
    struct Case {
        int answer;
    } cases[] = {{IDABORT}, {0}, {IDOK}};
    for (const Case& c : cases) {
        PlatformTesting::SetMessageBoxAnswer(c.answer);
        InitLogFiles("halvaronClient");
        Warning("before ");
        EXPECT_EXIT(CChecker::Check(0), testsupport::Aborted(), "") << c.answer;
        CloseLogFiles();
#if !defined(_WIN32)
        // A Windows death test runs in a new process with a working directory of its own.
        std::string stored = Read(kWarningLog);
        EXPECT_EQ(stored.substr(0, 37), "before \r\nAssert Error : value == 1 \r\n") << c.answer;
#endif
    }
}

TEST_F(Diagnostics, ErrorShowsThenLogsUnchanged) {
    InitLogFiles("halvaronClient");
    PlatformTesting::SetMessageBoxAnswer(IDOK);
    Error("Unable to create the socket !");
    EXPECT_STREQ(PlatformTesting::LastMessageBoxCaption(), "Error !");
    EXPECT_STREQ(PlatformTesting::LastMessageBoxText(), "Unable to create the socket !");
    // A box that cannot be shown changes nothing else.
    PlatformTesting::SetMessageBoxAnswer(0);
    Error("code %d\n", 42);
    ShowError("direct");
    EXPECT_EQ(DebugOutput(), "Unable to create the socket !code 42\ndirect");
    CloseLogFiles();
    EXPECT_EQ(Read(kErrorLog), "Unable to create the socket !\r\ncode 42\r\ndirect\r\n");
    EXPECT_EQ(Read(kWarningLog), "");
}

// Each entry ends with CR LF in the log, added only where its text has no line end; the texts
// themselves, and the debugger output, stay as they are.
TEST_F(Diagnostics, EachLogEntryEndsWithCrLf) {
    struct Case {
        std::vector<const char*> entries;
        const char* stored;
    } cases[] = {
        {{"Sending stats !", "Entering in quit mode !"},
         "Sending stats !\r\nEntering in quit mode !\r\n"},
        {{"two\n2\n\n"}, "two\r\n2\r\n\r\n"},
        {{"cr\r\n"}, "cr\r\r\n"},
        {{"in\nthe middle"}, "in\r\nthe middle\r\n"},
        {{"", "after an empty one"}, "after an empty one\r\n"},
    };
    PlatformTesting::SetMessageBoxAnswer(IDOK);
    for (const Case& c : cases) {
        InitLogFiles("halvaronClient");
        std::string debugOutput;
        for (const char* entry : c.entries) {
            const int shown = PlatformTesting::MessageBoxCount();
            Warning("%s", entry);
            EXPECT_EQ(PlatformTesting::MessageBoxCount(), shown) << "a warning shows no box";
            Error("%s", entry);
            debugOutput += std::string(entry) + entry;
        }
        EXPECT_EQ(DebugOutput(), debugOutput);
        CloseLogFiles();
        EXPECT_EQ(Read(kWarningLog), c.stored);
        EXPECT_EQ(Read(kErrorLog), c.stored);
        std::lock_guard<std::mutex> hold(g_debugLock);
        g_debugOutput.clear();
    }
}

TEST_F(Diagnostics, LongReportsAreCutTo4095Characters) {
    InitLogFiles("halvaronClient");
    PlatformTesting::SetMessageBoxAnswer(IDOK);
    std::string text(5000, 'w');
    text[4094] = 'L';
    Warning("%s", text.c_str());
    Error("%s", text.c_str());
    EXPECT_EQ(std::string(PlatformTesting::LastMessageBoxText()), text.substr(0, 4095));
    CloseLogFiles();
    EXPECT_EQ(Read(kWarningLog), text.substr(0, 4095) + "\r\n");
    EXPECT_EQ(Read(kErrorLog), text.substr(0, 4095) + "\r\n");
}

TEST_F(Diagnostics, ReportsOutsideOpenLogsReachOnlyDebugOutputAndBox) {
    PlatformTesting::SetMessageBoxAnswer(IDOK);
    int shown = PlatformTesting::MessageBoxCount();
    Warning("early warning");
    Error("early error");
    EXPECT_EQ(PlatformTesting::MessageBoxCount(), shown + 1);
    InitLogFiles("halvaronClient");
    Warning("kept");
    CloseLogFiles();
    Warning("late warning");
    Error("late error");
    EXPECT_EQ(DebugOutput(), "early warningearly errorkeptlate warninglate error");
    EXPECT_EQ(Read(kWarningLog), "kept\r\n");
    EXPECT_EQ(Read(kErrorLog), "");
}

TEST_F(Diagnostics, InitWhileOpenKeepsTheOpenFiles) {
    InitLogFiles("halvaronClient");
    Warning("one ");
    InitLogFiles("halvaronClient");
    InitLogFiles("other");
    Warning("two");
    CloseLogFiles();
    EXPECT_EQ(Read(kWarningLog), "one \r\ntwo\r\n");
    EXPECT_FALSE(std::filesystem::exists("otherWarninglog.txt")) << "no second file is opened";
}

TEST_F(Diagnostics, InitAfterCloseTruncates) {
    InitLogFiles("halvaronClient");
    Warning("first session");
    Error("first error");
    CloseLogFiles();
    InitLogFiles("halvaronClient");
    Warning("second");
    CloseLogFiles();
    EXPECT_EQ(Read(kWarningLog), "second\r\n");
    EXPECT_EQ(Read(kErrorLog), "");
}

TEST_F(Diagnostics, ALogThatCannotBeOpenedLeavesTheOtherWorking) {
    // A directory where the file would be.
    ASSERT_TRUE(std::filesystem::create_directory("blockedErrorlog.txt"));
    PlatformTesting::SetMessageBoxAnswer(IDOK);
    InitLogFiles("blocked");
    EXPECT_FALSE(g_ErrorLog.is_open());
    Error("dropped");
    Warning("logged");
    EXPECT_STREQ(PlatformTesting::LastMessageBoxText(), "dropped");
    CloseLogFiles();
    EXPECT_EQ(Read("blockedWarninglog.txt"), "logged\r\n");
    // Once the obstacle is gone the next opening works.
    ASSERT_TRUE(std::filesystem::remove("blockedErrorlog.txt"));
    InitLogFiles("blocked");
    Error("now logged");
    CloseLogFiles();
    EXPECT_EQ(Read("blockedErrorlog.txt"), "now logged\r\n");
}

TEST_F(Diagnostics, ReportsFromTwoThreadsNeverInterleave) {
    // Without the hook, g_debugLock cannot keep the threads apart, so unbroken reports must come
    // from the logging itself.
    PlatformTesting::SetDebugOutputHook(nullptr);
    InitLogFiles("halvaronClient");
    const std::string a(1000, 'a');
    const std::string b(1000, 'b');
    auto report = [](const std::string& body) {
        for (int i = 0; i < 200; ++i) {
            Warning("<%s>\n", body.c_str());
        }
    };
    std::thread first(report, a);
    std::thread second(report, b);
    first.join();
    second.join();
    CloseLogFiles();
    std::string stored = Read(kWarningLog);
    // Both reports have the same size, 1 + 1000 + 1 + 2 = 1004 bytes, so the file can be checked
    // in fixed steps whatever order the threads ran in. A single mixed report fails the
    // comparison.
    const std::string reportA = "<" + a + ">\r\n";
    const std::string reportB = "<" + b + ">\r\n";
    size_t pos = 0;
    int count = 0;
    while (pos < stored.size()) {
        std::string next = stored.substr(pos, reportA.size());
        ASSERT_TRUE(next == reportA || next == reportB) << "at " << pos;
        pos += reportA.size();
        ++count;
    }
    // 200 reports from each of two threads; fewer would mean that some were lost.
    EXPECT_EQ(count, 400);
}
