// The resident memory of the largest statistics list that is taken in: 65,536 records, with the
// memory tracker on, as the library ships. Reported, over what the process held before the answer
// (its line already built): the rise of its peak resident memory while the answer is read and
// taken in, and the rise of its resident memory while the list is held, once the C library has
// given back what it kept of the memory freed meanwhile (malloc_trim).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <string>

#include "HalvaronCallbacks.h"
#include "ResidentMemory.h"
#include "StatisticsAnswer.h"
#include "halvaronuserstats.h"

namespace {

constexpr int kRecords = 65536;

void LargestStatisticsListResident(benchmark::State& state) {
    const std::string line = StatisticsAnswer(kRecords);
    double held = 0.0;
    double peak = 0.0;
    for (auto _ : state) {
        const double before = StatusKiB("VmRSS:");
        ResetPeakResidentMemory();
        g_HalvaronUserStats.OnAnswer(line);
        g_CallbackManager.RunCallbacks();  // takes the list in and releases the posted result
        if (g_HalvaronUserStats.GetNumStats() != kRecords) {
            state.SkipWithError("the list was not taken in whole");
            return;
        }
        peak = StatusKiB("VmHWM:") - before;
        malloc_trim(0);
        held = StatusKiB("VmRSS:") - before;
    }
    state.counters["held_mib"] = held / 1024.0;
    state.counters["peak_rise_mib"] = peak / 1024.0;
    state.counters["held_bytes_per_record"] = held * 1024.0 / kRecords;
    state.counters["wire_kb"] = static_cast<double>(line.size()) / 1000.0;
}

// Once, in a fresh process: a second list would reuse the memory the first one left.
BENCHMARK(LargestStatisticsListResident)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(1);

}  // namespace

BENCHMARK_MAIN();
