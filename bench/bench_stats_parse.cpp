// A statistics answer of 1,000 and of 10,000 records: OnAnswer (tokenizing the line and
// parsing the list into statistics and achievements) and the game thread's take-in. The time
// per record should not grow with the list (10,000 records take about 10 times 1,000).
#include <benchmark/benchmark.h>

#include <string>

#include "HalvaronCallbacks.h"
#include "halvaronuserstats.h"

namespace {

std::string StatisticsAnswer(int records) {
    std::string line = "1 123456 2 \"";
    for (int i = 0; i < records; ++i) {
        // Every fifth is an achievement-progress statistic.
        line += std::to_string(i) + ",statistic_" + std::to_string(i) + "_prog,100," +
                std::to_string(i % 5) + "," + std::to_string(i % 97) + ".5;";
    }
    return line + "\"";
}

void ParseStatisticsList(benchmark::State& state) {
    const int records = static_cast<int>(state.range(0));
    const std::string line = StatisticsAnswer(records);
    for (auto _ : state) {
        g_HalvaronUserStats.OnAnswer(line);
        benchmark::DoNotOptimize(g_HalvaronUserStats.GetNumStats());
        g_CallbackManager.RunCallbacks();  // releases the posted result
    }
    if (g_HalvaronUserStats.GetNumStats() != static_cast<unsigned>(records)) {
        state.SkipWithError("the list was not taken in whole");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * records);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(line.size()));
}

}  // namespace

BENCHMARK(ParseStatisticsList)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
