/*
 * Pins down the text helpers: splitting a line into tokens with quotes and escapes, splitting by a
 * set of delimiters, and writing numbers as text. Most tests walk a table of inputs and expected
 * results, so a new rule usually means a new row.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "Diagnostics.h"
#include "TestSupport.h"

using Tokens = std::vector<std::string>;

// Blank, tab and newline separate tokens, a carriage return does not. Quoted and bare parts that
// touch join into one token, and a missing closing quote is accepted. In "a\\"b the first
// backslash is kept and the second escapes the quote, so the quotes stay open and the token is
// a\"b.
TEST(TokenList, SplitsQuotesAndEscapes) {
    struct Case {
        std::string line;
        Tokens tokens;
    } cases[] = {
        {"1 42 2 \"a b\"", {"1", "42", "2", "a b"}},
        {"x  y", {"x", "y"}},
        {"x y\n", {"x", "y"}},
        {"a\tb\nc", {"a", "b", "c"}},
        {"a \"\" b", {"a", "b"}},
        {"\"say \\\"hi\\\"\"", {"say \"hi\""}},
        {"\"one\\ntwo\"", {"one\ntwo"}},
        {"ab\"c d\"ef", {"abc def"}},
        {"\"open", {"open"}},
        {"\"abc\\", {"abc\\"}},
        {"\"a\\tb\"", {"a\\tb"}},
        {"\"a\\\\\"b", {"a\\\"b"}},  // a backslash pair is no escape
        {"a\\nb", {"a\\nb"}},
        {"a\r b", {"a\r", "b"}},
        {"", {}},
        {" \t\n ", {}},
    };
    for (const Case& c : cases) {
        CTokenList list;
        list.Tokenize(c.line);
        EXPECT_EQ(list.m_tokens, c.tokens) << "line: " << c.line;
        EXPECT_EQ(list.GetTokens(), c.tokens) << "line: " << c.line;
    }
}

TEST(TokenList, AppendsWithoutClearAndGivesEmptyOutOfRange) {
    CTokenList list;
    list.Tokenize("a b");
    list.Tokenize("c");
    EXPECT_EQ(list.GetTokens(), (Tokens{"a", "b", "c"}));
    EXPECT_EQ(list.GetToken(0), "a");
    EXPECT_EQ(list.GetToken(2), "c");
    EXPECT_EQ(list.GetToken(3), "");
    EXPECT_EQ(list.GetToken(-1), "");
    list.Clear();
    EXPECT_TRUE(list.m_tokens.empty());
    EXPECT_EQ(list.GetToken(0), "");
}

// A limit of 0 or less means none. Otherwise the rest stays uncut after that many splits:
// "a;;b;;c;" with 2 gives a, b and "c;". A leading delimiter uses up a split although its empty
// piece is dropped, so ";a;b" with 1 gives "a;b".
TEST(SplitString, DropsDelimiterRunsAndHonoursTheLimit) {
    struct Case {
        std::string text;
        std::string delimiters;
        int maxSplits;
        Tokens pieces;
    } cases[] = {
        {"a;b;;c", ";", 0, {"a", "b", "c"}},
        {";a;b;", ";", 0, {"a", "b"}},
        {"", ";", 0, {""}},
        {";;;", ";", 0, {}},
        {"a;b", "", 0, {"a;b"}},
        {"a;b,c", ";,", 0, {"a", "b", "c"}},
        {"a;b;c", ";", 1, {"a", "b;c"}},
        {";a;b", ";", 1, {"a;b"}},
        {"a;;b;;c;", ";", 2, {"a", "b", "c;"}},
        {"a;b;c", ";", -1, {"a", "b", "c"}},
        {"abc", ";", 1, {"abc"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SplitString(c.text, c.delimiters, c.maxSplits), c.pieces)
            << "text: " << c.text << " delimiters: " << c.delimiters << " max: " << c.maxSplits;
    }
}

TEST(ToString, WritesNumbersAsTheDefaultStreamDoes) {
    EXPECT_EQ(ToString(-7), "-7");
    EXPECT_EQ(ToString(0), "0");
    EXPECT_EQ(ToString(INT_MIN), "-2147483648");
    EXPECT_EQ(ToString(UINT_MAX), "4294967295");
    EXPECT_EQ(ToString(0u), "0");
    struct Case {
        float value;
        const char* text;
    } floats[] = {
        {2.5f, "2.5"},       {100.0f, "100"},          {12.0f, "12"},
        {0.5f, "0.5"},       {3.14159265f, "3.14159"}, {-0.25f, "-0.25"},
        {0.0f, "0"},         {123456.0f, "123456"},    {1234567.0f, "1.23457e+06"},
        {0.0001f, "0.0001"}, {0.00001f, "1e-05"},      {0.1f, "0.1"},
    };
    // Floats get six significant digits, so 1234567 becomes 1.23457e+06. The text must not follow
    // the locale, neither in the decimal point nor by grouping digits.
    testsupport::InBothLocales([&] {
        for (const Case& c : floats) {
            EXPECT_EQ(ToString(c.value), c.text) << c.value;
        }
        EXPECT_EQ(ToString(UINT_MAX), "4294967295");
    });
}
