// The idle cost of the shipped library: the CPU time of its connection thread while the
// library is initialised and has nothing to do, against a bare thread that only sleeps 30 ms
// per turn, as the idle connection thread does (what the machine charges for the wake-ups
// alone). Both run throughout; rounds of one second read one or the other in turn, over 10 s
// (HALVARON_IDLE_SECONDS sets another length). Goal: below 0.1 % of one core. Read from
// /proc/self/task/<tid>/schedstat (nanoseconds on the CPU), finer than the 10 ms ticks of
// /proc/.../stat.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "halvaron/HalvaronAPI.h"

namespace {

// Every thread of the process but the calling one.
std::vector<std::string> OtherThreads() {
    std::vector<std::string> threads;
    const std::string self = std::to_string(gettid());
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) {
            const std::string name = entry->d_name;
            if (name != "." && name != ".." && name != self) {
                threads.push_back(name);
            }
        }
        closedir(tasks);
    }
    return threads;
}

// CPU nanoseconds of the given threads together.
double ThreadsCpuNanoseconds(const std::vector<std::string>& threads) {
    double total = 0;
    for (const std::string& tid : threads) {
        std::ifstream schedstat("/proc/self/task/" + tid + "/schedstat");
        double onCpu = 0;
        if (schedstat >> onCpu) {
            total += onCpu;
        }
    }
    return total;
}

double IdleSeconds() {
    const char* text = std::getenv("HALVARON_IDLE_SECONDS");
    double seconds = text ? std::atof(text) : 10.0;
    return seconds > 0 ? seconds : 10.0;
}

// Sleeps one round and returns the CPU the given threads used meanwhile, in % of a core.
double RoundPercentOfCore(const std::vector<std::string>& threads, double seconds) {
    const double before = ThreadsCpuNanoseconds(threads);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return (ThreadsCpuNanoseconds(threads) - before) / (elapsed * 1e9) * 100.0;
}

// A thread that sleeps 30 ms per turn until destroyed.
class BareSleepingThread {
public:
    BareSleepingThread()
        : m_thread([this] {
              m_tid = gettid();
              while (m_running) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(30));
              }
          }) {
        while (m_tid == 0) {
            std::this_thread::yield();
        }
    }
    ~BareSleepingThread() {
        m_running = false;
        m_thread.join();
    }
    std::string Tid() const { return std::to_string(m_tid.load()); }

private:
    std::atomic<bool> m_running{true};
    std::atomic<pid_t> m_tid{0};
    std::thread m_thread;
};

void ConnectionThreadIdle(benchmark::State& state) {
    char directory[] = "/tmp/halvaron-idle-XXXXXX";
    if (!mkdtemp(directory)) {
        state.SkipWithError("no temporary directory");
        return;
    }
    // A server where nothing listens: the shutdown's connection attempt fails at once.
    std::ofstream(std::string(directory) + "/Halvaron.conf") << "127.0.0.1:1";
    if (!HalvaronAPI_Init(directory)) {
        state.SkipWithError("HalvaronAPI_Init failed");
        return;
    }
    // Here only the library's connection thread.
    const std::vector<std::string> library = OtherThreads();
    BareSleepingThread bare;
    const std::vector<std::string> reference = {bare.Tid()};

    const int rounds = std::max(2, static_cast<int>(IdleSeconds() + 0.5));
    double libraryPercent = 0;
    double referencePercent = 0;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            if (round % 2 == 0) {
                libraryPercent += RoundPercentOfCore(library, 1.0);
            } else {
                referencePercent += RoundPercentOfCore(reference, 1.0);
            }
        }
    }
    state.counters["cpu_percent_of_core"] = libraryPercent / ((rounds + 1) / 2);
    state.counters["bare_cpu_percent_of_core"] = referencePercent / (rounds / 2);
    state.counters["threads"] = static_cast<double>(library.size());
    HalvaronAPI_Shutdown();
}

}  // namespace

// Once: its rounds already alternate.
BENCHMARK(ConnectionThreadIdle)->Iterations(1)->Repetitions(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
