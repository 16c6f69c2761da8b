// The game's per-frame call with nothing to do (no results, no events), in alternating rounds
// with two reads of CLOCK_MONOTONIC, the two clock reads the call makes at the least. Two
// states of the request manager's gate:
// - open: before log-on, nothing queued; each call looks at the lists and finds them empty;
// - closed: between two turns of the request manager; the call only reads the clock.
// Goal: within 3x of the clock reads, no allocation per call (the tracker counts them).
#include <benchmark/benchmark.h>

#include <time.h>

#include "AlternatingRounds.h"
#include "EventManager.h"
#include "HalvaronBaseRequest.h"
#include "HalvaronConnectionManager.h"
#include "MemoryTracker.h"
#include "halvaron/HalvaronAPI.h"
#include "halvaronrequestmanager.h"

namespace {

constexpr int kCallsPerRound = 1000;

void TwoClockReads() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    benchmark::DoNotOptimize(now);
    clock_gettime(CLOCK_MONOTONIC, &now);
    benchmark::DoNotOptimize(now);
}

// The tracker numbers every allocation while its operators are in force.
bool TrackerCountsAllocations() {
    const uint32_t before = g_nAllocationNumber;
    void* block = ::operator new(1);
    benchmark::DoNotOptimize(block);
    ::operator delete(block);
    return g_nAllocationNumber != before;
}

void CompareWithClockReads(benchmark::State& state) {
    if (!TrackerCountsAllocations()) {
        state.SkipWithError("built without the memory tracker: allocations are not counted");
        return;
    }
    // The event dispatch counts too, also while no global event manager is built.
    static CEventManager s_events;
    auto call = [] { benchmark::DoNotOptimize(HalvaronAPI_RunCallbacks()); };
    const uint32_t before = g_nAllocationNumber;
    const RoundResult result = AlternatingRuns(state, kCallsPerRound, call, TwoClockReads);
    const uint32_t allocations = g_nAllocationNumber - before;
    state.counters["allocations_per_call"] =
        allocations / (static_cast<double>(state.iterations()) * kCallsPerRound);
    ReportRatio(state, result, "run_callbacks", "two_clock_reads");
}

void RunCallbacksGateOpen(benchmark::State& state) {
    CHalvaronRequestManager* requests = CHalvaronRequestManager::ms_pInstance;
    if (!requests || requests->GetNumPending() != 0 ||
        !(GetTime() > requests->GetNextProcessTime())) {
        state.SkipWithError("no request manager before log-on");
        return;
    }
    CompareWithClockReads(state);
}

void RunCallbacksGateClosed(benchmark::State& state) {
    CHalvaronRequestManager* requests = CHalvaronRequestManager::ms_pInstance;
    if (!requests) {
        state.SkipWithError("no request manager");
        return;
    }
    // A queued request while no connection is up: the gate stays closed but for one turn
    // every connection retry delay, as a sent batch closes it until the next one.
    if (requests->GetNumPending() == 0) {
        SET_ALLOCATION_OWNER();
        requests->PushRequest(new CHalvaronDaemonRequest(DAEMON_REQUEST_KEEPALIVE));
        HalvaronAPI_RunCallbacks();
    }
    if (GetTime() > requests->GetNextProcessTime()) {
        state.SkipWithError("the gate did not close");
        return;
    }
    CompareWithClockReads(state);
}

}  // namespace

// In this order: the gate stays closed once a request is queued.
BENCHMARK(RunCallbacksGateOpen);
BENCHMARK(RunCallbacksGateClosed);

BENCHMARK_MAIN();
