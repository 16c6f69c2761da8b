// A host program linked against the shared library, ahead of the C++ runtime: the host's
// allocation operators still come from its own runtime, never from the library.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstddef>
#include <new>
#include <string>

#include "halvaron/HalvaronAPI.h"

namespace {

// The file of the module that defines the function at `address`.
std::string DefiningObject(const void* address) {
#if defined(_WIN32)
    HMODULE module = nullptr;
    char path[MAX_PATH] = "?";
    if (GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCSTR>(address), &module)) {
        GetModuleFileNameA(module, path, sizeof(path));
    }
    return path;
#else
    Dl_info info{};
    if (!::dladdr(address, &info) || !info.dli_fname) {
        return "?";
    }
    return info.dli_fname;
#endif
}

// The process-wide definition of `name`: the library's export, or the host's own runtime.
const void* GlobalSymbol(const char* name) {
#if defined(_WIN32)
    return reinterpret_cast<const void*>(
        GetProcAddress(GetModuleHandleA(HALVARON_CLIENT_LIBRARY), name));
#else
    return ::dlsym(RTLD_DEFAULT, name);
#endif
}

TEST(LinkedLibrary, HostOperatorsComeFromTheHostRuntime) {
#if !HALVARON_TRACKS_MEMORY
    GTEST_SKIP() << "built without the memory tracker";
#endif
    // Linked, not loaded: the library and its globals are part of the process from its start.
    ASSERT_NE(GlobalSymbol("CreateInterface"), nullptr);
    ASSERT_EQ(GlobalSymbol("CreateInterface"), reinterpret_cast<const void*>(&CreateInterface));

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
#if !defined(_WIN32)
        // size_t mangles as 'm' on 64-bit and 'j' on 32-bit builds.
        GlobalSymbol(sizeof(std::size_t) == 8 ? "_Znwm" : "_Znwj"),
        GlobalSymbol("_ZdlPv"),
#endif
    };
#if defined(_WIN32)
    // The host's runtime is linked into the program itself; the DLL offers no operator.
    const std::string hostRuntime = DefiningObject(reinterpret_cast<const void*>(&DefiningObject));
    EXPECT_EQ(GlobalSymbol("_Znwj"), nullptr);
    EXPECT_EQ(GlobalSymbol("_ZdlPv"), nullptr);
#else
    const std::string hostRuntime = "libstdc++";
#endif
    for (const void* address : operators) {
        ASSERT_NE(address, nullptr);
        EXPECT_EQ(DefiningObject(address).find("halvaron"), std::string::npos)
            << DefiningObject(address);
        EXPECT_NE(DefiningObject(address).find(hostRuntime), std::string::npos)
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
