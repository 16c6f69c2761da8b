/*
 * Describes an event as a named set of text parameters: setters turn each value into text, and
 * typed getters convert that text back when read. The tests cover the conversion both ways, the
 * difference between a missing key and an empty value, and null arguments. Defaults are chosen to
 * differ from the stored result where a mix-up would otherwise go unseen.
 */
#include <climits>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "Event.h"
#include "TestSupport.h"

namespace {

// The cast is unchecked and relies on CreateEventA making a CEvent. The caller owns the result.
std::unique_ptr<CEvent> MakeEvent(const char* name = "test") {
    return std::unique_ptr<CEvent>(static_cast<CEvent*>(CreateEventA(name)));
}

TEST(Event, NewEventHasNameZeroPriorityAndNoParameters) {
    std::unique_ptr<IEvent> event(CreateEventA("connected"));
    ASSERT_NE(event, nullptr);
    EXPECT_STREQ(event->GetName(), "connected");
    EXPECT_EQ(event->GetPriority(), 0);
    // The event's own name is used as the key, which shows that the name is not itself a
    // parameter.
    EXPECT_FALSE(event->HasValue("connected"));
    EXPECT_EQ(event->GetInt("connected", 7), 7);
    EXPECT_TRUE(event->GetBool("connected", true));
    EXPECT_FLOAT_EQ(event->GetFloat("connected", 1.5f), 1.5f);
    EXPECT_STREQ(event->GetString("connected", "fallback"), "fallback");

    event->SetPriority(-3);
    EXPECT_EQ(event->GetPriority(), -3);
}

// What each typed getter reads from a stored text.
struct ReadCase {
    const char* stored;
    int asInt;
    bool asBool;
    float asFloat;
};

// GoogleTest finds this overload by argument type and uses it to describe a case; tabs are spelled
// out to stay visible.
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << "text ";
    for (const char* p = c.stored; *p; ++p) {
        if (*p == '\t') {
            *os << "<tab>";
        } else {
            *os << *p;
        }
    }
}

class EventReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(EventReading, GettersConvertTheStoredText) {
    const ReadCase& c = GetParam();
    auto event = MakeEvent();
    event->SetString("k", c.stored);
    EXPECT_EQ(event->GetInt("k", 99), c.asInt);
    // The default is the opposite of the expected value, so a getter that fell back to it would
    // fail. The 99 in the other calls serves the same end.
    EXPECT_EQ(event->GetBool("k", !c.asBool), c.asBool);
    EXPECT_FLOAT_EQ(event->GetFloat("k", 99.0f), c.asFloat);
    EXPECT_STREQ(event->GetString("k", "default"), c.stored);
}

// Integers skip leading blanks, stop at the first character that does not fit and are clamped to
// the int range: "12abc" gives 12 and "99999999999" gives INT_MAX. Only the float reading
// understands an exponent, so "1e3" is 1 as an integer but 1000 as a float.
INSTANTIATE_TEST_SUITE_P(
    Texts, EventReading,
    ::testing::Values(ReadCase{"", 0, false, 0.0f}, ReadCase{"0", 0, false, 0.0f},
                      ReadCase{"1", 1, true, 1.0f}, ReadCase{"-1", -1, true, -1.0f},
                      ReadCase{"true", 0, false, 0.0f}, ReadCase{"12abc", 12, true, 12.0f},
                      ReadCase{"  +42", 42, true, 42.0f}, ReadCase{"\t-8 9", -8, true, -8.0f},
                      ReadCase{"0.5", 0, false, 0.5f}, ReadCase{"2.5", 2, true, 2.5f},
                      ReadCase{"1e3", 1, true, 1000.0f},
                      ReadCase{"99999999999", INT_MAX, true, 99999999999.0f},
                      ReadCase{"-99999999999", INT_MIN, true, -99999999999.0f},
                      ReadCase{"2147483647", INT_MAX, true, 2147483647.0f},
                      ReadCase{"-2147483648", INT_MIN, true, -2147483648.0f}));

TEST(Event, EmptyTextIsPresentButHasNoValue) {
    auto event = MakeEvent();
    event->SetString("name", "");
    EXPECT_TRUE(event->HasKey("name"));
    EXPECT_FALSE(event->HasValue("name"));
    EXPECT_STREQ(event->GetString("name", "default"), "");
    // The default is for missing keys only; empty text is present and converts to 0.
    EXPECT_EQ(event->GetInt("name", 5), 0);
    EXPECT_FALSE(event->GetBool("name", true));
}

// The text each setter stores.
TEST(Event, FloatsKeepTheClassicFormInACommaDecimalLocale) {
    // Both directions must use a dot even when the locale uses a comma. The check of Active stops
    // the test if that locale is not in force, since it would then prove nothing.
    testsupport::ScopedCommaLocale locale;
    ASSERT_TRUE(locale.Active());
    auto event = MakeEvent();
    event->SetFloat("half", 0.5f);
    EXPECT_STREQ(event->GetString("half", ""), "0.500000");
    event->SetString("quarter", "4.25");
    EXPECT_EQ(event->GetFloat("quarter", 0.0f), 4.25f);
}

TEST(Event, SettersWriteTheirTexts) {
    auto event = MakeEvent();
    event->SetBool("t", true);
    event->SetBool("f", false);
    event->SetInt("zero", 0);
    // Written as a subtraction because 2147483648 does not fit in an int before the minus is
    // applied.
    event->SetInt("neg", -2147483647 - 1);
    event->SetInt("pos", 1234567);
    event->SetFloat("half", 0.5f);
    event->SetFloat("minus", -2.0f);
    event->SetFloat("big", 3.4028234663852886e+38f);
    // Six decimals are stored, so 1e-7 becomes "0.000000" and its value is lost.
    event->SetFloat("tiny", 1e-7f);

    EXPECT_STREQ(event->GetString("t", ""), "1");
    EXPECT_STREQ(event->GetString("f", ""), "0");
    EXPECT_STREQ(event->GetString("zero", ""), "0");
    EXPECT_STREQ(event->GetString("neg", ""), "-2147483648");
    EXPECT_STREQ(event->GetString("pos", ""), "1234567");
    EXPECT_STREQ(event->GetString("half", ""), "0.500000");
    EXPECT_STREQ(event->GetString("minus", ""), "-2.000000");
    EXPECT_STREQ(event->GetString("big", ""), "340282346638528859811704183484516925440.000000");
    EXPECT_STREQ(event->GetString("tiny", ""), "0.000000");

    EXPECT_EQ(event->GetInt("t", 0), 1);
    EXPECT_FLOAT_EQ(event->GetFloat("t", 0.0f), 1.0f);
    EXPECT_TRUE(event->GetBool("t", false));
    EXPECT_FALSE(event->GetBool("f", true));
    EXPECT_EQ(event->GetInt("half", 9), 0);
    EXPECT_FALSE(event->GetBool("half", true));
}

TEST(Event, KeysAreExactAndHoldOneValue) {
    auto event = MakeEvent();
    event->SetString("Key", "first");
    // A key has no fixed type: the integer replaces the text stored before it.
    event->SetInt("Key", 2);
    event->SetString("key", "lower");
    EXPECT_STREQ(event->GetString("Key", ""), "2");
    EXPECT_STREQ(event->GetString("key", ""), "lower");
    EXPECT_FALSE(event->HasKey("KEY"));
    EXPECT_FALSE(event->HasKey("Ke"));
}

TEST(Event, GettersNeverAddAKey) {
    auto event = MakeEvent();
    event->GetInt("a", 1);
    event->GetBool("b", true);
    event->GetFloat("c", 1.0f);
    event->GetString("d", "x");
    event->HasValue("e");
    // A lookup that inserts missing entries, as operator[] of std::map does, would fail here.
    for (const char* key : {"a", "b", "c", "d", "e"}) {
        EXPECT_FALSE(event->HasKey(key)) << key;
    }
}

TEST(Event, NullKeyIsNeverPresentAndSetsNothing) {
    auto event = MakeEvent();
    event->SetString(nullptr, "v");
    event->SetBool(nullptr, true);
    event->SetInt(nullptr, 3);
    event->SetFloat(nullptr, 3.0f);
    EXPECT_FALSE(event->HasKey(nullptr));
    // A null key must not end up stored under the empty key either.
    EXPECT_FALSE(event->HasKey(""));
    EXPECT_FALSE(event->HasValue(nullptr));
    EXPECT_TRUE(event->GetBool(nullptr, true));
    EXPECT_EQ(event->GetInt(nullptr, 7), 7);
    EXPECT_FLOAT_EQ(event->GetFloat(nullptr, 2.5f), 2.5f);
    EXPECT_STREQ(event->GetString(nullptr, "def"), "def");
}

TEST(Event, NullValueLeavesTheKeyAsItWas) {
    auto event = MakeEvent();
    event->SetString("absent", nullptr);
    EXPECT_FALSE(event->HasKey("absent"));
    event->SetString("kept", "old");
    // A null value neither erases the key nor empties its text.
    event->SetString("kept", nullptr);
    EXPECT_STREQ(event->GetString("kept", ""), "old");
}

TEST(Event, GetStringPointsAtTheStoredText) {
    auto event = MakeEvent();
    event->SetString("k", "value");
    const char* first = event->GetString("k", nullptr);
    EXPECT_EQ(event->GetString("k", nullptr), first);
    // Adding another key must not move or free the text that a caller still points at.
    event->SetString("other", "x");
    EXPECT_STREQ(first, "value");
}

// GetBool reads through the virtual GetInt.
class CountingEvent : public CEvent {
public:
    CountingEvent() : CEvent("counting") {}
    // Records the call and then hands over to the base class, so the result stays the real one.
    int GetInt(const char* key, int defaultValue) override {
        ++calls;
        lastDefault = defaultValue;
        return CEvent::GetInt(key, defaultValue);
    }
    int calls = 0;
    // Starts at -1, so the 0 expected later can only come from a call.
    int lastDefault = -1;
};

TEST(Event, GetBoolReadsThroughGetInt) {
    CountingEvent event;
    event.SetString("k", "3");
    // The stored 3 shows that any nonzero integer counts as true, not just 1. The default false
    // arrives at GetInt as 0.
    EXPECT_TRUE(event.GetBool("k", false));
    EXPECT_EQ(event.calls, 1);
    EXPECT_EQ(event.lastDefault, 0);
}

}  // namespace
