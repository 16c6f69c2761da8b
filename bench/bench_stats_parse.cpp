// A statistics answer of 10,000 and of 1,000 records in alternating rounds: OnAnswer
// (tokenizing the line and parsing the list into statistics and achievements) and the game
// thread's take-in. The time per record should not grow with the list (10,000 records take
// about 10 times 1,000).
#include <benchmark/benchmark.h>

#include <string>

#include "AlternatingRounds.h"
#include "HalvaronCallbacks.h"
#include "StatisticsAnswer.h"
#include "halvaronuserstats.h"

namespace {

// Takes in the answer and returns false when the list did not arrive whole.
bool TakeIn(const std::string& line, unsigned records) {
    g_HalvaronUserStats.OnAnswer(line);
    g_CallbackManager.RunCallbacks();  // takes the list in and releases the posted result
    return g_HalvaronUserStats.GetNumStats() == records;
}

void ParseStatisticsList10000Against1000(benchmark::State& state) {
    const std::string large = StatisticsAnswer(10000);
    const std::string small = StatisticsAnswer(1000);
    bool whole = true;
    auto parseLarge = [&] { whole = TakeIn(large, 10000) && whole; };
    auto parseSmall = [&] { whole = TakeIn(small, 1000) && whole; };
    const RoundResult result = AlternatingRuns(state, 1, parseLarge, parseSmall);
    if (!whole) {
        state.SkipWithError("a list was not taken in whole");
    }
    ReportRatio(state, result, "records_10000", "records_1000");
    state.counters["records_per_second"] = 10000 / (result.first * 1e-9);
}

}  // namespace

BENCHMARK(ParseStatisticsList10000Against1000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
