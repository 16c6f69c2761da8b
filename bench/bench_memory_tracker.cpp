// The memory tracker as the shipped library uses it, through the global operators:
// - a new/delete pair against a malloc/free pair of the same size;
// - the release of one block among many live ones (the record is looked up in its hash chain)
//   against a free among as many live malloc blocks.
// Both sides of each in alternating rounds; the counters give both costs and their ratio.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "AlternatingRounds.h"
#include "MemoryTracker.h"

namespace {

constexpr int kPairsPerRound = 256;
constexpr int kReleasesPerRound = 256;
constexpr size_t kLiveBlockSize = 64;

// `labelled`: each operation follows SET_ALLOCATION_OWNER, as the library's own new and delete
// do; otherwise the block has the unknown owner, as those of standard containers have.
void CompareWithMalloc(benchmark::State& state, bool labelled) {
    const size_t size = static_cast<size_t>(state.range(0));
    auto tracked = [size, labelled] {
        if (labelled) {
            SET_ALLOCATION_OWNER();
        }
        void* block = ::operator new(size);
        benchmark::DoNotOptimize(block);
        if (labelled) {
            SET_ALLOCATION_OWNER();
        }
        ::operator delete(block);
    };
    auto plain = [size] {
        void* block = std::malloc(size);
        benchmark::DoNotOptimize(block);
        std::free(block);
    };
    ReportRatio(state, AlternatingRuns(state, kPairsPerRound, tracked, plain), "tracked", "malloc");
}

void TrackedAgainstMalloc(benchmark::State& state) {
    CompareWithMalloc(state, true);
}

void UnlabelledAgainstMalloc(benchmark::State& state) {
    CompareWithMalloc(state, false);
}

// `count` live blocks of one kind; each round releases blocks picked at random among them and
// then puts new ones in their places, outside the timed part.
class LiveBlocks {
public:
    LiveBlocks(size_t count, void* (*allocate)(size_t), void (*release)(void*))
        : m_allocate(allocate), m_release(release), m_blocks(count), m_random(count) {
        for (void*& block : m_blocks) {
            block = m_allocate(kLiveBlockSize);
        }
        PickVictims();
    }
    ~LiveBlocks() {
        for (void* block : m_blocks) {
            m_release(block);
        }
    }
    LiveBlocks(const LiveBlocks&) = delete;
    LiveBlocks& operator=(const LiveBlocks&) = delete;

    // Nanoseconds per release over one round.
    double TimedRound() {
        size_t next = 0;
        auto release = [this, &next] { m_release(m_blocks[m_victims[next++]]); };
        const double nanoseconds = NanosecondsPerRun(kReleasesPerRound, release);
        for (size_t victim : m_victims) {
            m_blocks[victim] = m_allocate(kLiveBlockSize);
        }
        PickVictims();
        return nanoseconds;
    }

private:
    // Distinct positions, so that no block is released twice in a round.
    void PickVictims() {
        m_victims.clear();
        std::uniform_int_distribution<size_t> position(0, m_blocks.size() - 1);
        while (m_victims.size() < kReleasesPerRound) {
            size_t victim = position(m_random);
            bool taken = false;
            for (size_t other : m_victims) {
                taken = taken || other == victim;
            }
            if (!taken) {
                m_victims.push_back(victim);
            }
        }
    }

    void* (*m_allocate)(size_t);
    void (*m_release)(void*);
    std::vector<void*> m_blocks;
    std::vector<size_t> m_victims;
    std::minstd_rand m_random;
};

void* TrackedAllocate(size_t size) {
    SET_ALLOCATION_OWNER();
    return ::operator new(size);
}

void TrackedRelease(void* block) {
    SET_ALLOCATION_OWNER();
    ::operator delete(block);
}

void* PlainAllocate(size_t size) {
    return std::malloc(size);
}

void TrackedReleaseAmongLiveBlocks(benchmark::State& state) {
    const size_t count = static_cast<size_t>(state.range(0));
    LiveBlocks tracked(count, TrackedAllocate, TrackedRelease);
    LiveBlocks plain(count, PlainAllocate, std::free);
    const RoundResult result = AlternatingRounds(
        state, [&tracked] { return tracked.TimedRound(); },
        [&plain] { return plain.TimedRound(); });
    state.counters["live_tracked_blocks"] = g_nLiveUnitCount;
    ReportRatio(state, result, "tracked_release", "free");
}

BENCHMARK(TrackedAgainstMalloc)->Arg(16)->Arg(64)->Arg(256)->Arg(4096);
BENCHMARK(UnlabelledAgainstMalloc)->Arg(16)->Arg(64)->Arg(256)->Arg(4096);
BENCHMARK(TrackedReleaseAmongLiveBlocks)->Arg(4096)->Arg(65536)->Arg(262144);

}  // namespace

BENCHMARK_MAIN();
