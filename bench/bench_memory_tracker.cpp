// A tracked new/delete pair against a plain malloc/free pair of the same size. The counters give
// both costs per pair and their ratio (tracked / malloc).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "MemoryTracker.h"

namespace {

constexpr int kPairsPerRound = 256;

template <typename Pair>
double NanosecondsPerPair(Pair pair) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPairsPerRound; ++i) {
        pair();
    }
    std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count() / kPairsPerRound;
}

// `labelled`: each operation follows SET_ALLOCATION_OWNER, as the library's own new and delete
// do; otherwise the block has the unknown owner, as those of standard containers have.
void CompareWithMalloc(benchmark::State& state, bool labelled) {
    const size_t size = static_cast<size_t>(state.range(0));
    auto tracked = [size, labelled] {
        if (labelled) {
            SET_ALLOCATION_OWNER();
        }
        void* block = TrackedNew(size, ALLOC_NEW);
        benchmark::DoNotOptimize(block);
        if (labelled) {
            SET_ALLOCATION_OWNER();
        }
        TrackedDelete(block, ALLOC_DELETE);
    };
    auto plain = [size] {
        void* block = std::malloc(size);
        benchmark::DoNotOptimize(block);
        std::free(block);
    };
    double trackedTotal = 0;
    double plainTotal = 0;
    for (auto _ : state) {
        trackedTotal += NanosecondsPerPair(tracked);
        plainTotal += NanosecondsPerPair(plain);
    }
    const double rounds = static_cast<double>(state.iterations());
    state.counters["tracked_ns"] = trackedTotal / rounds;
    state.counters["malloc_ns"] = plainTotal / rounds;
    state.counters["ratio"] = trackedTotal / plainTotal;
}

void TrackedAgainstMalloc(benchmark::State& state) {
    CompareWithMalloc(state, true);
}

void UnlabelledAgainstMalloc(benchmark::State& state) {
    CompareWithMalloc(state, false);
}

BENCHMARK(TrackedAgainstMalloc)->Arg(16)->Arg(64)->Arg(256)->Arg(4096);
BENCHMARK(UnlabelledAgainstMalloc)->Arg(16)->Arg(64)->Arg(256)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
