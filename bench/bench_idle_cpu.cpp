// The idle cost of the library: the CPU time of the connection thread while the library is
// initialised and has nothing to do, over 10 s (HALVARON_IDLE_SECONDS sets another length).
// Goal: below 0.1 % of one core. Read from /proc/self/task/<tid>/schedstat (nanoseconds on
// the CPU), which is finer than the 10 ms ticks of /proc/.../stat.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "halvaron/HalvaronAPI.h"

namespace {

// Every thread of the process but the calling one: here only the connection thread.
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

// Sleeps through each iteration and reports the CPU the given threads used meanwhile.
void MeasureIdleCpu(benchmark::State& state, const std::vector<std::string>& threads) {
    const double seconds = IdleSeconds();
    double cpuNanoseconds = 0;
    for (auto _ : state) {
        const double before = ThreadsCpuNanoseconds(threads);
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpuNanoseconds = ThreadsCpuNanoseconds(threads) - before;
        state.SetIterationTime(elapsed);
        state.counters["cpu_percent_of_core"] = cpuNanoseconds / (elapsed * 1e9) * 100.0;
    }
    state.counters["cpu_ms"] = cpuNanoseconds / 1e6;
}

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
    const std::vector<std::string> threads = OtherThreads();
    MeasureIdleCpu(state, threads);
    state.counters["threads"] = static_cast<double>(threads.size());
    HalvaronAPI_Shutdown();
}

// For comparison: a bare thread that only sleeps 30 ms per turn, as the idle connection thread
// does; what the machine charges for the wake-ups alone.
void BareSleepingThread(benchmark::State& state) {
    std::atomic<bool> running{true};
    std::atomic<pid_t> tid{0};
    std::thread sleeper([&] {
        tid = gettid();
        while (running) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    });
    while (tid == 0) {
        std::this_thread::yield();
    }
    const std::vector<std::string> threads = {std::to_string(tid.load())};
    MeasureIdleCpu(state, threads);
    running = false;
    sleeper.join();
}

}  // namespace

BENCHMARK(BareSleepingThread)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(ConnectionThreadIdle)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
