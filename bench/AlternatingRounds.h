// Two sides of a ratio measured in alternating rounds of one process: drift of the machine
// (clock frequency, other load) falls on both sides alike. The side that goes first changes
// every round, so neither always finds the caches as the other left them.
#pragma once

#include <benchmark/benchmark.h>

#include <time.h>

#include <string>

// CLOCK_MONOTONIC in nanoseconds, read directly.
inline double MonotonicNanoseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// Nanoseconds per run of `runs` runs of `work`.
template <typename Work>
double NanosecondsPerRun(int runs, Work& work) {
    const double start = MonotonicNanoseconds();
    for (int i = 0; i < runs; ++i) {
        work();
    }
    return (MonotonicNanoseconds() - start) / runs;
}

// Nanoseconds per run of each side, averaged over the rounds.
struct RoundResult {
    double first;
    double second;
};

// Each iteration of `state` is one round of each side. A side runs its round and returns its
// nanoseconds per run. Allocates nothing.
template <typename First, typename Second>
RoundResult AlternatingRounds(benchmark::State& state, First first, Second second) {
    RoundResult total{0, 0};
    bool firstLeads = true;
    for (auto _ : state) {
        if (firstLeads) {
            total.first += first();
            total.second += second();
        } else {
            total.second += second();
            total.first += first();
        }
        firstLeads = !firstLeads;
    }
    const double rounds = static_cast<double>(state.iterations());
    return {total.first / rounds, total.second / rounds};
}

// Rounds of `runs` runs of each side's work.
template <typename First, typename Second>
RoundResult AlternatingRuns(benchmark::State& state, int runs, First first, Second second) {
    return AlternatingRounds(
        state, [&] { return NanosecondsPerRun(runs, first); },
        [&] { return NanosecondsPerRun(runs, second); });
}

// Counters "<first>_ns", "<second>_ns" and "ratio" (first / second).
inline void ReportRatio(benchmark::State& state, const RoundResult& result, const char* first,
                        const char* second) {
    state.counters[std::string(first) + "_ns"] = result.first;
    state.counters[std::string(second) + "_ns"] = result.second;
    state.counters["ratio"] = result.first / result.second;
}
