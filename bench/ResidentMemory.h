// The process's resident memory as Linux reports it, for the benchmarks of memory peaks.
#pragma once

#include <cstring>
#include <fstream>
#include <string>

// A field of /proc/self/status, in KiB: VmRSS (resident now) or VmHWM (the peak).
inline double StatusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t length = std::strlen(field);
    while (std::getline(status, line)) {
        if (line.compare(0, length, field) == 0) {
            return std::stod(line.substr(length + 1));
        }
    }
    return 0.0;
}

// Starts VmHWM again from what is resident now.
inline void ResetPeakResidentMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
}
