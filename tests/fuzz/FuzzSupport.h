// Shared by the fuzz targets: quiet standard output and a resolver that never leaves the
// machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

// Stops the run as a finding, with the reason on standard error.
#define FUZZ_CHECK(condition)                                \
    do {                                                     \
        if (!(condition)) {                                  \
            FuzzCheckFailed(__FILE__, __LINE__, #condition); \
        }                                                    \
    } while (0)

[[noreturn]] void FuzzCheckFailed(const char* file, int line, const char* condition);

// The input as text, zero bytes included.
inline std::string FuzzText(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}
