/*
 * Tests request objects that are written as one text line each: their ids and times, the priority
 * and answer flag that follow from type and subtype, the quoting of arguments, and when a newer
 * request takes the place of a queued one. Make builds most of them from plain numbers and
 * strings. Written lines are read back through CTokenList, so writer and reader are held to the
 * same quoting. Ids come from rand and times from a shared clock, so tests fix the seed, the id or
 * the clock where they compare with exact values.
 */
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Diagnostics.h"
#include "HalvaronBaseRequest.h"
#include "HalvaronConnectionManager.h"
#include "Platform.h"

namespace {

using Tokens = std::vector<std::string>;

Tokens Tokenize(const std::string& line) {
    CTokenList list;
    list.Tokenize(line);
    return list.m_tokens;
}

// A type that is neither daemon nor userstat gives a user request. The subtype is passed on
// unchecked, so tests can also ask for values such as -1 or 7. The caller owns the result.
std::unique_ptr<IHalvaronRequestArguments> Make(int type, int subtype,
                                                const Tokens& arguments = {}) {
    std::unique_ptr<IHalvaronRequestArguments> request;
    switch (type) {
        case REQUEST_TYPE_DAEMON:
            request.reset(new CHalvaronDaemonRequest(subtype));
            break;
        case REQUEST_TYPE_USERSTAT:
            request.reset(new CHalvaronUserStatRequest(subtype));
            break;
        default:
            request.reset(new CHalvaronUserRequest(subtype));
            break;
    }
    for (const std::string& argument : arguments) {
        request->AddArgument(argument);
    }
    return request;
}

// ---- identity ------------------------------------------------------------------------------

TEST(Request, IdHalvesAreTwoDrawsOfRandModulo4095) {
    // The seed is set twice: the first run learns the two draws, the second makes the constructor
    // repeat them. The first draw must be the high half, and a further call of rand before the
    // constructor would shift both.
    srand(12345);
    unsigned high = rand() % 4095;
    unsigned low = rand() % 4095;
    srand(12345);
    CHalvaronDaemonRequest request(DAEMON_REQUEST_KEEPALIVE);
    EXPECT_EQ(request.m_nId, (high << 16) | low);
    EXPECT_EQ(request.GetId(), request.m_nId);

    // A remainder modulo 4095 lies between 0 and 4094, so the low half cannot spill into the high
    // one.
    for (int i = 0; i < 5000; ++i) {
        CHalvaronUserRequest r(USER_REQUEST_INGAME_NAME);
        EXPECT_LE(r.m_nId >> 16, 4094u);
        EXPECT_LE(r.m_nId & 0xFFFFu, 4094u);
    }
}

TEST(Request, CreationAndTransmitTimeComeFromTheSharedClock) {
    // With the clock frozen, time passes only through AdvanceClock, so the constructor reads
    // exactly the value in now. Other tests share the clock, so it is released at the end.
    PlatformTesting::FreezeClock(true);
    GetTime();
    PlatformTesting::AdvanceClock(42.0);
    double now = GetTime();
    CHalvaronUserStatRequest request(USERSTAT_REQUEST_CURRENT_STATS);
    EXPECT_DOUBLE_EQ(request.m_dCreationTime, now);
    EXPECT_DOUBLE_EQ(request.GetCreationTime(), now);
    EXPECT_DOUBLE_EQ(request.GetTransmitTime(), now);

    request.SetTransmitTime(now + 30.0);
    EXPECT_DOUBLE_EQ(request.GetTransmitTime(), now + 30.0);
    EXPECT_DOUBLE_EQ(request.GetCreationTime(), now);
    PlatformTesting::FreezeClock(false);
}

// ---- kinds ---------------------------------------------------------------------------------

struct KindCase {
    int type;
    int subtype;
    int priority;
    bool expectsAnswer;
};

void PrintTo(const KindCase& c, std::ostream* os) {
    *os << "type " << c.type << " subtype " << c.subtype;
}

class RequestKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(RequestKind, TypePriorityAndAnswer) {
    const KindCase& c = GetParam();
    auto request = Make(c.type, c.subtype);
    EXPECT_EQ(request->GetType(), c.type);
    EXPECT_EQ(request->GetPriority(), c.priority);
    EXPECT_EQ(request->ExpectsAnswer(), c.expectsAnswer);
    EXPECT_EQ(request->Argc(), 0);
}

// Columns are type, subtype, priority and expected answer. Type 0 has priority 2 throughout and
// expects an answer for subtypes 0 to 2 only. Type 1 expects one in each case, with priority 2 for
// subtypes 0 and 1 and priority 1 otherwise. Type 2 expects one only for subtype 0, and its
// subtype 1 has the lowest priority, 0.
INSTANTIATE_TEST_SUITE_P(AllClasses, RequestKind,
                         ::testing::Values(KindCase{0, 0, 2, true}, KindCase{0, 1, 2, true},
                                           KindCase{0, 2, 2, true}, KindCase{0, 3, 2, false},
                                           KindCase{0, -1, 2, false}, KindCase{0, 7, 2, false},
                                           KindCase{1, 0, 2, true}, KindCase{1, 1, 2, true},
                                           KindCase{1, 2, 1, true}, KindCase{1, -1, 1, true},
                                           KindCase{2, 0, 2, true}, KindCase{2, 1, 0, false},
                                           KindCase{2, 2, 1, false}, KindCase{2, -1, 1, false}));

// ---- the request line ----------------------------------------------------------------------

TEST(RequestLine, PlainTextsAreWrittenInQuotes) {
    auto name = Make(REQUEST_TYPE_USER, USER_REQUEST_INGAME_NAME, {"Bob"});
    name->m_nId = 327687;  // halves 5 and 7
    EXPECT_EQ(name->GetText(), "2 327687 1 \"Bob\"");

    auto stats = Make(REQUEST_TYPE_USERSTAT, USERSTAT_REQUEST_CURRENT_STATS);
    EXPECT_EQ(stats->GetText(), "1 " + std::to_string(stats->m_nId) + " 0");

    auto odd = Make(REQUEST_TYPE_DAEMON, -3, {"", "a b\tc\rd", "0"});
    odd->m_nId = 4294967295u;
    EXPECT_EQ(odd->GetText(), "0 4294967295 -3 \"\" \"a b\tc\rd\" \"0\"");
}

TEST(RequestLine, ArgumentPartAndHead) {
    auto request = Make(REQUEST_TYPE_USER, USER_REQUEST_LINK_ACCOUNT, {"x", "y"});
    request->m_nId = 10;
    // The qualified calls bypass virtual dispatch and show what each base class adds: type and id,
    // and the arguments with a blank before each. The subtype is in neither part, so the full
    // GetText has to put it between them.
    EXPECT_EQ(request->IHalvaronRequest::GetText(), "2 10");
    EXPECT_EQ(request->IHalvaronRequestArguments::GetText(), " \"x\" \"y\"");
}

TEST(RequestLine, SpecialCharactersAreEscaped) {
    struct Case {
        std::string argument;
        std::string written;
    };
    // Inside quotes the reader knows escapes for a quote and a newline but none for a backslash.
    // So the quotes are closed, the backslash is written bare and the quotes open again: a\b
    // becomes "a"\"b", which reads as one token. A backslash at the end is followed by an empty
    // pair of quotes.
    const Case cases[] = {
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"one\ntwo", "\"one\\ntwo\""},
        {"a\\b", "\"a\"\\\"b\""},
        {"end\\", "\"end\"\\\"\""},
    };
    for (const Case& c : cases) {
        auto request = Make(REQUEST_TYPE_USER, USER_REQUEST_INGAME_NAME, {c.argument});
        EXPECT_EQ(request->IHalvaronRequestArguments::GetText(), " " + c.written) << c.argument;
    }
}

// Every argument, however hostile, comes back as exactly its text when the line is read with
// the service's tokenizer rules, and every request stays on its own line.
TEST(RequestLine, HostileArgumentsRoundTripThroughTheTokenizer) {
    // Written raw, the entry with name and stat would close its quotes, end the line and begin a
    // second one that reads as a request. No entry is empty, since an empty argument gives no
    // token and the comparison below would fail.
    const Tokens hostile = {
        "\"",
        "\"\"",
        "a\"b",
        "\n",
        "name\"\n1 1234 1 \"stat\"",
        "x\n\n",
        "\\n",
        "a\\nb",
        "\\\"",
        "\\\\\"",
        "\\",
        "\\\\",
        "end\\",
        "\\start",
        " ",
        "  two  blanks  ",
        "\t",
        "tab\there",
        "\r",
        "cr\r\nlf",
        "\"\\n\\\"\n\\",
        "plain",
        "\x7f\x01\xff",
    };
    std::vector<std::unique_ptr<IHalvaronRequestArguments>> batch;
    for (size_t i = 0; i < hostile.size(); ++i) {
        batch.push_back(Make(static_cast<int>(i % 3), static_cast<int>(i), {hostile[i]}));
    }
    batch.push_back(Make(REQUEST_TYPE_USER, USER_REQUEST_LINK_ACCOUNT, hostile));

    std::string body;
    for (const auto& request : batch) {
        body += request->GetText() + "\n";
    }
    std::vector<std::string> lines;
    size_t start = 0;
    // Each newline ends a line here, so one left raw in an argument would make more lines than
    // requests.
    for (size_t end; (end = body.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(body.substr(start, end - start));
    }
    ASSERT_EQ(lines.size(), batch.size());

    for (size_t i = 0; i < batch.size(); ++i) {
        IHalvaronRequestArguments& request = *batch[i];
        Tokens expected = {std::to_string(request.GetType()), std::to_string(request.m_nId)};
        expected.push_back(
            std::to_string(i < hostile.size() ? static_cast<int>(i) : USER_REQUEST_LINK_ACCOUNT));
        for (int a = 0; a < request.Argc(); ++a) {
            expected.push_back(request.Argv(a));
        }
        EXPECT_EQ(Tokenize(lines[i]), expected) << "line " << i << ": " << lines[i];
    }
}

// The reader drops an empty pair of quotes, so what follows moves up: b is the second argument as
// written but the first token after the subtype when read.
TEST(RequestLine, EmptyArgumentStaysTwoQuotesAndGivesNoToken) {
    auto request = Make(REQUEST_TYPE_USER, USER_REQUEST_LINK_ACCOUNT, {"", "b"});
    request->m_nId = 1;
    EXPECT_EQ(request->GetText(), "2 1 0 \"\" \"b\"");
    EXPECT_EQ(Tokenize(request->GetText()), (Tokens{"2", "1", "0", "b"}));
}

TEST(RequestLine, ZeroByteEndsTheArgument) {
    // The length of 13 keeps the bytes behind the zero in the string; without it the constructor
    // itself would stop after ab. The writer ends this argument at the zero and still writes the
    // next one.
    auto request = Make(REQUEST_TYPE_USER, USER_REQUEST_INGAME_NAME,
                        {std::string("ab\0\n1 2 1 \"x\"", 13), "next"});
    request->m_nId = 1;
    EXPECT_EQ(request->GetText(), "2 1 1 \"ab\" \"next\"");
}

// ---- arguments -----------------------------------------------------------------------------

TEST(RequestArguments, KeptInOrderAsCopies) {
    std::string text = "first";
    CHalvaronUserRequest request(USER_REQUEST_LINK_ACCOUNT);
    request.AddArgument(text);
    text = "changed";
    request.AddArgument("second");
    EXPECT_EQ(request.Argc(), 2);
    EXPECT_EQ(request.Argv(0), "first");
    EXPECT_EQ(request.Argv(1), "second");
}

TEST(RequestArguments, IndexPastTheEndAssertsAndGivesEmptyText) {
    // The failed assertion opens a message box, and IDIGNORE answers it so that the call returns.
    // The box count runs on across tests, so it is compared with its value from before.
    PlatformTesting::SetMessageBoxAnswer(IDIGNORE);
    CHalvaronDaemonRequest request(DAEMON_REQUEST_AUTHENTICATE);
    request.AddArgument("key");
    int boxes = PlatformTesting::MessageBoxCount();

    EXPECT_EQ(request.Argv(1), "");
    EXPECT_EQ(PlatformTesting::MessageBoxCount(), boxes + 1);
    std::string text = PlatformTesting::LastMessageBoxText();
    EXPECT_NE(text.find("Assertion failed : i < Argc( ) "), std::string::npos) << text;
    EXPECT_NE(text.find("Function : IHalvaronRequestArguments::Argv\n"), std::string::npos) << text;
    EXPECT_STREQ(PlatformTesting::LastMessageBoxCaption(), "Assert Error !");

    EXPECT_EQ(request.Argv(1000000), "");
    EXPECT_EQ(PlatformTesting::MessageBoxCount(), boxes + 2);
    EXPECT_EQ(request.Argv(-1), "");  // below the list: nothing read
    EXPECT_EQ(request.Argv(0), "key");
    PlatformTesting::SetMessageBoxAnswer(-1);
}

// ---- merging -------------------------------------------------------------------------------

struct MergeCase {
    const char* what;
    int queuedType, queuedSubtype;
    Tokens queuedArguments;
    int newerType, newerSubtype;
    Tokens newerArguments;
    bool replaced;
};

void PrintTo(const MergeCase& c, std::ostream* os) {
    *os << c.what;
}

class RequestMerge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(RequestMerge, NewerTakesThePlaceOnlyByTheRules) {
    const MergeCase& c = GetParam();
    auto queued = Make(c.queuedType, c.queuedSubtype, c.queuedArguments);
    auto newer = Make(c.newerType, c.newerSubtype, c.newerArguments);
    // The expected result is an address, so equal contents are not enough. Both requests stay
    // owned by their unique_ptr, which means Merge may choose between them but must not delete
    // either.
    IHalvaronRequest* expected = c.replaced ? static_cast<IHalvaronRequest*>(newer.get())
                                            : static_cast<IHalvaronRequest*>(queued.get());
    EXPECT_EQ(queued->Merge(newer.get()), expected) << c.what;
}

// An in-game name (2, 1) gives way to a newer one whatever the arguments, even none. The other
// kinds listed need the same type, subtype and arguments, and letter case counts. Matching subtype
// and arguments do not help across types: 0, 1 with "a" stays when 2, 1 with "a" arrives.
INSTANTIATE_TEST_SUITE_P(
    Kinds, RequestMerge,
    ::testing::Values(
        MergeCase{"in-game names", 2, 1, {"Ann"}, 2, 1, {"Bob"}, true},
        MergeCase{"in-game name without argument", 2, 1, {"Ann"}, 2, 1, {}, true},
        MergeCase{"link account equal", 2, 0, {"a", "b"}, 2, 0, {"a", "b"}, true},
        MergeCase{"link account first differs", 2, 0, {"a", "b"}, 2, 0, {"A", "b"}, false},
        MergeCase{"link account second differs", 2, 0, {"a", "b"}, 2, 0, {"a", "bb"}, false},
        MergeCase{"link account and name", 2, 0, {"a"}, 2, 1, {"a"}, false},
        MergeCase{"name and link account", 2, 1, {"a"}, 2, 0, {"a"}, false},
        MergeCase{"keep-alives", 0, 2, {}, 0, 2, {}, true},
        MergeCase{"authenticate same key", 0, 0, {"k"}, 0, 0, {"k"}, true},
        MergeCase{"authenticate other key", 0, 0, {"k"}, 0, 0, {"K"}, false},
        MergeCase{"final disconnects", 0, 3, {"1"}, 0, 3, {"1"}, true},
        MergeCase{"final and idle disconnect", 0, 3, {"1"}, 0, 3, {"0"}, false},
        MergeCase{"keep-alive and authenticate", 0, 2, {}, 0, 0, {}, false},
        MergeCase{"current statistics", 1, 0, {}, 1, 0, {}, true},
        MergeCase{"store equal lists", 1, 1, {"1,2;"}, 1, 1, {"1,2;"}, true},
        MergeCase{"store different lists", 1, 1, {"1,2;"}, 1, 1, {"1,3;"}, false},
        MergeCase{"argument counts differ", 1, 1, {"x"}, 1, 1, {"x", "y"}, false},
        MergeCase{"daemon and user alike", 0, 1, {"a"}, 2, 1, {"a"}, false},
        MergeCase{"user and daemon alike", 2, 1, {"a"}, 0, 1, {"a"}, false},
        MergeCase{"statistics and daemon alike", 1, 0, {}, 0, 0, {}, false}));

TEST(RequestMerge, NullNewerKeepsTheQueuedRequest) {
    for (int type = 0; type < 3; ++type) {
        // Subtype 1 makes type 2 an in-game name, which otherwise yields whatever the newer
        // arguments are, so null has to be caught before that rule applies.
        auto queued = Make(type, 1);
        EXPECT_EQ(queued->Merge(nullptr), queued.get());
        EXPECT_EQ(queued->CompareArguments(nullptr), queued.get());
    }
}

TEST(RequestMerge, CompareArgumentsLooksAtTypeAndArgumentsOnly) {
    auto a = Make(REQUEST_TYPE_DAEMON, 0, {"x"});
    auto b = Make(REQUEST_TYPE_DAEMON, 3, {"x"});
    auto c = Make(REQUEST_TYPE_USER, 0, {"x"});
    // Subtypes 0 and 3 differ and the newer request is still returned, so it is Merge that has to
    // tell subtypes apart.
    EXPECT_EQ(a->CompareArguments(b.get()), b.get());
    EXPECT_EQ(a->CompareArguments(c.get()), a.get());
}

}  // namespace
