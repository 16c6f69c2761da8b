// The statistics list of a statistics answer: SplitString at ";" and "," inside the
// user-statistics object's parsing. The records taken in agree with an independent split of
// the same list, and every achievement points at its own achievement-progress statistic.
#include <cstdlib>

#include "Diagnostics.h"
#include "FuzzSupport.h"
#include "HalvaronCallbacks.h"
#include "halvaronuserstats.h"

namespace {

// The input as the quoted fourth token of an answer line.
std::string AnswerLine(const std::string& list) {
    std::string line = "1 4242 2 \"";
    for (char c : list) {
        if (c == '"') {
            line += "\\\"";
        } else if (c == '\n') {
            line += "\\n";
        } else {
            line += c;
        }
    }
    return line + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input = FuzzText(data, size);
    if (input.find('\0') != std::string::npos) {
        return 0;  // a received line never holds one
    }
    const std::string line = AnswerLine(input);
    CTokenList tokens;
    tokens.Tokenize(line);

    CHalvaronUserStats& stats = g_HalvaronUserStats;
    const unsigned previous = stats.GetNumStats();
    stats.OnAnswer(line);
    g_CallbackManager.RunCallbacks();
    if (tokens.m_tokens.size() != 4) {
        // Not a statistics answer of four tokens: nothing is taken in.
        FUZZ_CHECK(stats.GetNumStats() == previous);
        return 0;
    }

    const std::vector<std::string> records = SplitString(tokens.m_tokens[3], ";", 0);
    if (records.size() > 65536) {
        // More records than one list may bring: refused, the former list stays.
        FUZZ_CHECK(stats.GetNumStats() == previous);
        return 0;
    }
    unsigned expectedStats = 0;
    unsigned expectedAchievements = 0;
    for (const std::string& record : records) {
        const std::vector<std::string> fields = SplitString(record, ",", 0);
        if (fields.size() < 5) {
            continue;
        }
        const std::string name = fields[1];
        FUZZ_CHECK(stats.GetNumStats() > expectedStats);
        FUZZ_CHECK(name == stats.GetStatName(expectedStats));
        FUZZ_CHECK(name.find_first_of(";,") == std::string::npos);
        if (std::atoi(fields[3].c_str()) == STAT_TYPE_ACHIEVEMENT_PROGRESS) {
            ++expectedAchievements;
        }
        ++expectedStats;
    }
    FUZZ_CHECK(stats.GetNumStats() == expectedStats);
    FUZZ_CHECK(stats.GetNumAchievements() == expectedAchievements);
    for (unsigned i = 0; i < expectedAchievements; ++i) {
        bool achieved = false;
        FUZZ_CHECK(stats.GetAchievement(stats.GetAchievementName(i), &achieved));
    }
    return 0;
}
