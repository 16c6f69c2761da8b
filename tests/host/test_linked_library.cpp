// A host program linked against the shared library, ahead of the C++ runtime: the host's
// allocation operators still come from its own runtime, never from the library.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <new>
#include <string>

#include "halvaron/HalvaronAPI.h"

namespace {

// The file of the object that defines the function at `address`.
std::string DefiningObject(const void* address) {
    Dl_info info{};
    if (!::dladdr(address, &info) || !info.dli_fname) {
        return "?";
    }
    return info.dli_fname;
}

TEST(LinkedLibrary, HostOperatorsComeFromTheHostRuntime) {
#if !HALVARON_TRACKS_MEMORY
    GTEST_SKIP() << "built without the memory tracker";
#endif
    // Linked, not loaded: the library and its globals are part of the process from its start.
    ASSERT_NE(::dlsym(RTLD_DEFAULT, "CreateInterface"), nullptr);
    ASSERT_EQ(reinterpret_cast<void*>(::dlsym(RTLD_DEFAULT, "CreateInterface")),
              reinterpret_cast<void*>(&CreateInterface));

    void* (*plainNew)(std::size_t) = &::operator new;
    void* (*arrayNew)(std::size_t) = &::operator new[];
    void (*plainDelete)(void*) noexcept = &::operator delete;
    void (*arrayDelete)(void*) noexcept = &::operator delete[];
    void (*sizedDelete)(void*, std::size_t) noexcept = &::operator delete;
    const void* operators[] = {
        reinterpret_cast<const void*>(plainNew),
        reinterpret_cast<const void*>(arrayNew),
        reinterpret_cast<const void*>(plainDelete),
        reinterpret_cast<const void*>(arrayDelete),
        reinterpret_cast<const void*>(sizedDelete),
        // size_t mangles as 'm' on 64-bit and 'j' on 32-bit builds.
        ::dlsym(RTLD_DEFAULT, sizeof(std::size_t) == 8 ? "_Znwm" : "_Znwj"),
        ::dlsym(RTLD_DEFAULT, "_ZdlPv"),
    };
    for (const void* address : operators) {
        ASSERT_NE(address, nullptr);
        EXPECT_EQ(DefiningObject(address).find("halvaron"), std::string::npos)
            << DefiningObject(address);
        EXPECT_NE(DefiningObject(address).find("libstdc++"), std::string::npos)
            << DefiningObject(address);
    }

    // Host blocks crossing the library's calls are released by the host's own runtime.
    std::string* kept = new std::string(500, 'k');
    int code = -1;
    EXPECT_EQ(CreateInterface("NoSuchInterface", &code), nullptr);
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(HalvaronAPI_RunCallbacks());
    delete kept;
}

}  // namespace
