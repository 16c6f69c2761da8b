#include "HalvaronConnectionManager.h"

#include <cstdint>

#include "Platform.h"

namespace {

struct ClockStart {
    int64_t frequency;
    int64_t start;
    bool counter;  // false: the millisecond tick count stands in for the counter
};

ClockStart StartClock() {
    LARGE_INTEGER frequency;
    LARGE_INTEGER count;
    if (QueryPerformanceFrequency(&frequency) && frequency.QuadPart > 0 &&
        QueryPerformanceCounter(&count)) {
        return ClockStart{frequency.QuadPart, count.QuadPart, true};
    }
    return ClockStart{1000, static_cast<int64_t>(GetTickCount()), false};
}

}  // namespace

double GetTime() {
    // Started by the first call; thread-safe even when that call races with another thread.
    static const ClockStart clock = StartClock();
    int64_t elapsed;
    if (clock.counter) {
        LARGE_INTEGER count;
        QueryPerformanceCounter(&count);
        elapsed = count.QuadPart - clock.start;
    } else {
        // Unsigned difference: correct across the tick count's wrap-around.
        elapsed = static_cast<DWORD>(GetTickCount() - static_cast<DWORD>(clock.start));
    }
    return static_cast<double>(elapsed) / static_cast<double>(clock.frequency);
}
