// A game that returns from main without unloading the library, with or without
// HalvaronAPI_Shutdown, ends at once: the library's globals are destroyed after the system has
// ended the connection thread (on Windows) or while it still runs (on Linux).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "Portability.h"

namespace {

TEST(GameExit, ReturningFromMainEndsTheProcess) {
    for (const char* mode : {"shutdown", "no-shutdown"}) {
        const std::string directory = portable::MakeTemporaryDirectory("halvaron-exit-");
        ASSERT_FALSE(directory.empty());
        // Nothing listens on the discard port: every connection attempt fails at once.
        std::ofstream(directory + "/Halvaron.conf", std::ios::binary) << "127.0.0.1:9";

        const auto start = std::chrono::steady_clock::now();
        const int code = portable::RunProgram(HALVARON_GAME_PROGRAM, {directory, mode}, 20.0);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(code, 0) << mode << " (-2: still running after 20 s)";
        // The shutdown itself waits up to 2.5 s for the service; the exit adds no wait of its own.
        EXPECT_LT(seconds, 6.0) << mode;

        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }
}

}  // namespace
