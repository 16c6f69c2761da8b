// The game's per-frame call with nothing to do (gate closed, no results, no events), next to
// two bare reads of the clock. Goal: within 3x of the clock reads, no allocation per call.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "EventManager.h"
#include "HalvaronConnectionManager.h"
#include "Platform.h"
#include "halvaron/HalvaronAPI.h"
#include "halvaronrequestmanager.h"

namespace {

std::atomic<long> g_allocations{0};

void* CountedAllocation(std::size_t size) {
    ++g_allocations;
    if (void* block = std::malloc(size ? size : 1)) {
        return block;
    }
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
    return CountedAllocation(size);
}
void* operator new[](std::size_t size) {
    return CountedAllocation(size);
}
void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete[](void* block) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    std::free(block);
}

static void TwoClockReads(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(GetTime());
        benchmark::DoNotOptimize(GetTime());
    }
}
BENCHMARK(TwoClockReads);

static void RunCallbacksWithNothingToDo(benchmark::State& state) {
    if (!CHalvaronRequestManager::ms_pInstance) {
        state.SkipWithError("no request manager");
        return;
    }
    // The event dispatch counts too, also while no global event manager is built.
    static CEventManager s_events;
    // The gate set when the library loaded stays closed once the clock stands an hour before
    // it, as between two batches; nothing is queued and no keep-alive is due.
    PlatformTesting::AdvanceClock(-3600.0);
    benchmark::DoNotOptimize(HalvaronAPI_RunCallbacks());
    long before = g_allocations;
    for (auto _ : state) {
        benchmark::DoNotOptimize(HalvaronAPI_RunCallbacks());
    }
    state.counters["allocations_per_call"] =
        static_cast<double>(g_allocations - before) / static_cast<double>(state.iterations());
    PlatformTesting::AdvanceClock(3600.0);
}
BENCHMARK(RunCallbacksWithNothingToDo);

BENCHMARK_MAIN();
