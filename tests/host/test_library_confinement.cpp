// A host program that loads the shared library as a game does and checks that its own
// allocations and releases never reach the library's memory tracker.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Portability.h"
#include "halvaron/HalvaronAPI.h"

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool Exists(const std::string& path) {
    return std::filesystem::exists(path);
}

// A fresh directory made current for the test's lifetime.
class TemporaryDirectory {
public:
    TemporaryDirectory() {
        std::error_code error;
        m_previous = std::filesystem::current_path(error);
        const std::string path = portable::MakeTemporaryDirectory("halvaron-host-");
        if (!path.empty()) {
            std::filesystem::current_path(path, error);
            m_path = error ? "" : path;
        }
    }
    ~TemporaryDirectory() {
        std::error_code error;
        std::filesystem::current_path(m_previous, error);
        if (!error && !m_path.empty()) {
            std::filesystem::remove_all(m_path, error);
        }
    }
    const std::string& Path() const { return m_path; }

private:
    std::filesystem::path m_previous;
    std::string m_path;
};

struct CountingCallback : CHalvaronCallbackBase {
    void OnCallback(void*) override { ++calls; }
    int calls = 0;
};

// Block sizes no allocation of the library has, to recognise the host's blocks in the report.
constexpr size_t kHostSizeBeforeLoad = 12345;  // 0x00003039
constexpr size_t kHostSizeWhileLoaded = 4242;  // 0x00001092

TEST(LibraryConfinement, HostAllocationsNeverReachTheTracker) {
#if !HALVARON_TRACKS_MEMORY
    GTEST_SKIP() << "built without the memory tracker";
#endif
    TemporaryDirectory directory;
    ASSERT_FALSE(directory.Path().empty());
    std::ofstream("memory.log") << "left by an earlier run\r\n";

    // The host's blocks: some made before the load and released while the library is loaded,
    // some made while it is loaded and kept past the unload.
    std::vector<std::unique_ptr<char[]>> before;
    for (int i = 0; i < 16; ++i) {
        before.emplace_back(new char[kHostSizeBeforeLoad]);
    }
    auto text = std::make_unique<std::string>(200, 'h');

    portable::DynamicLibrary library;
    ASSERT_TRUE(library.Load(HALVARON_CLIENT_LIBRARY)) << library.Error();
    EXPECT_FALSE(Exists("memory.log")) << "the start step deletes the old file";
    for (const char* name :
         {"_Znwm", "_Znam", "_ZdlPv", "_ZdaPv", "_ZdlPvm", "_ZnwmRKSt9nothrow_t"}) {
        EXPECT_EQ(library.Find(name), nullptr) << name << " is exported";
    }

    before.clear();
    text.reset();
    std::vector<std::unique_ptr<char[]>> during;
    for (int i = 0; i < 16; ++i) {
        during.emplace_back(new char[kHostSizeWhileLoaded]);
    }

    // Drive the library with whatever it exports so far.
    using CreateInterfaceFn = void* (*)(const char*, int*);
    using RegisterFn = void (*)(CHalvaronCallbackBase*, int);
    using RunFn = bool (*)();
    using InitFn = bool (*)(const char*);
    using ShutdownFn = void (*)();
    auto createInterface = library.Function<CreateInterfaceFn>("CreateInterface");
    auto registerCallback = library.Function<RegisterFn>("HalvaronAPI_RegisterCallback");
    auto unregisterCallback = library.Function<RegisterFn>("HalvaronAPI_UnregisterCallback");
    auto runCallbacks = library.Function<RunFn>("HalvaronAPI_RunCallbacks");
    auto init = library.Function<InitFn>("HalvaronAPI_Init");
    auto shutdown = library.Function<ShutdownFn>("HalvaronAPI_Shutdown");
    auto callback = std::make_unique<CountingCallback>();
    if (init) {
        EXPECT_TRUE(init(directory.Path().c_str()));
    }
    if (createInterface) {
        int code = -1;
        createInterface("HalvaronUser001", &code);
        createInterface("HalvaronUserStats001", nullptr);
        EXPECT_EQ(createInterface("NoSuchInterface", &code), nullptr);
        EXPECT_EQ(code, 1);
    }
    if (registerCallback && unregisterCallback) {
        for (int id : {101, 102, 301, 302}) {
            registerCallback(callback.get(), id);
        }
    }
    if (runCallbacks) {
        for (int i = 0; i < 5; ++i) {
            EXPECT_TRUE(runCallbacks());
            std::string frame(300, 'f');  // the host's own allocation between calls
        }
    }
    if (registerCallback && unregisterCallback) {
        for (int id : {101, 102, 301, 302}) {
            unregisterCallback(callback.get(), id);
        }
    }
    if (shutdown) {
        shutdown();
    }

    ASSERT_TRUE(library.Unload());
    // The exit step has run at the unload itself, not at the end of the process.
    ASSERT_TRUE(Exists("memleaks.log"));
    during.clear();  // released by the host's own allocator after the unload
    callback.reset();

    EXPECT_FALSE(Exists("memory.log")) << ReadFile("memory.log");
    const std::string report = ReadFile("memleaks.log");
    EXPECT_NE(report.find("Memory leak report for:"), std::string::npos);
    for (const char* hostSize : {" 0x00003039 ", " 0x00001092 "}) {
        EXPECT_EQ(report.find(hostSize), std::string::npos) << "a host block in the report:\n"
                                                            << report;
    }
}

}  // namespace
