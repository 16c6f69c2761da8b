// Unloading the library as a game does: right after HalvaronAPI_Shutdown it is immediate, as
// the shutdown has ended the connection thread; without the shutdown it neither hangs nor
// crashes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "Portability.h"
#include "halvaron/HalvaronAPI.h"

namespace {

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class Unload : public ::testing::Test {
protected:
    void SetUp() override {
        m_directory = portable::MakeTemporaryDirectory("halvaron-unload-");
        ASSERT_FALSE(m_directory.empty());
        // Nothing listens on the discard port: every connection attempt fails at once.
        std::ofstream(m_directory + "/Halvaron.conf", std::ios::binary) << "127.0.0.1:9";
        m_previous = std::filesystem::current_path();
        ASSERT_TRUE(m_library.Load(HALVARON_CLIENT_LIBRARY)) << m_library.Error();
        auto init = m_library.Function<bool (*)(const char*)>("HalvaronAPI_Init");
        ASSERT_TRUE(init && init(m_directory.c_str()));
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::current_path(m_previous, ignored);
        std::filesystem::remove_all(m_directory, ignored);
    }

    portable::DynamicLibrary m_library;
    std::string m_directory;
    std::filesystem::path m_previous;
};

TEST_F(Unload, RightAfterShutdownIsImmediate) {
    m_library.Function<void (*)()>("HalvaronAPI_Shutdown")();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(m_library.Unload());
    // Two waits of 1000 ms each for a thread that cannot end during the unload, before.
    EXPECT_LT(SecondsSince(start), 0.5);
}

TEST_F(Unload, WithoutShutdownNeitherHangsNorCrashes) {
    m_library.Function<bool (*)()>("HalvaronAPI_RunCallbacks")();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(m_library.Unload());
    // At most one wait of 1000 ms for a thread that cannot end during the unload (on Windows
    // the loader lock holds it at its exit); there were two, before.
    EXPECT_LT(SecondsSince(start), 1.5);
    // The process goes on: the library loads and starts again.
    ASSERT_TRUE(m_library.Load(HALVARON_CLIENT_LIBRARY)) << m_library.Error();
    int code = -1;
    auto createInterface = m_library.Function<void* (*)(const char*, int*)>("CreateInterface");
    EXPECT_NE(createInterface("HalvaronUser001", &code), nullptr);
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(m_library.Unload());
}

}  // namespace
