// What the tests need from the system, on Linux and on Windows: temporary directories, the
// environment, loading the library as a game does, and starting a program with a time limit.
// Header only, so that host programs use it without the library's code.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace portable {

// A new, empty directory under the system's temporary folder, or an empty text.
inline std::string MakeTemporaryDirectory(const std::string& prefix) {
    std::random_device random;
    std::error_code error;
    const std::filesystem::path base = std::filesystem::temp_directory_path(error);
    for (int attempt = 0; attempt < 100 && !error; ++attempt) {
        const std::filesystem::path path = base / (prefix + std::to_string(random()));
        if (std::filesystem::create_directory(path, error)) {
            return path.string();
        }
    }
    return std::string();
}

// Sets `name` to `value`, or removes it when `value` is null.
inline void SetEnvironment(const char* name, const char* value) {
#if defined(_WIN32)
    _putenv_s(name, value ? value : "");
#else
    if (value) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
#endif
}

// A dynamic library loaded at run time, as a game loads the client library.
class DynamicLibrary {
public:
    bool Load(const char* path) {
#if defined(_WIN32)
        m_handle = LoadLibraryA(path);
        m_error = m_handle ? "" : "LoadLibrary failed with error " + std::to_string(GetLastError());
#else
        m_handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        m_error = m_handle ? "" : dlerror();
#endif
        return m_handle != nullptr;
    }
    // True when the system unloaded it without an error.
    bool Unload() {
#if defined(_WIN32)
        const bool unloaded = FreeLibrary(m_handle) != 0;
#else
        const bool unloaded = dlclose(m_handle) == 0;
#endif
        m_handle = nullptr;
        return unloaded;
    }
    void* Find(const char* name) const {
#if defined(_WIN32)
        return reinterpret_cast<void*>(GetProcAddress(m_handle, name));
#else
        return dlsym(m_handle, name);
#endif
    }
    template <typename F>
    F Function(const char* name) const {
        return reinterpret_cast<F>(Find(name));
    }
    bool Loaded() const {
        return m_handle != nullptr;
    }
    const std::string& Error() const {
        return m_error;
    }

private:
#if defined(_WIN32)
    HMODULE m_handle = nullptr;
#else
    void* m_handle = nullptr;
#endif
    std::string m_error;
};

// Runs `program` with `arguments` and waits at most `seconds` for its end. The exit code, or
// -1 when it could not start; a program still running at the limit is killed and gives -2.
inline int RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                      double seconds) {
#if defined(_WIN32)
    std::string commandLine = "\"" + program + "\"";
    for (const std::string& argument : arguments) {
        commandLine += " \"" + argument + "\"";
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    // No application name: a bare file name is found beside the calling program first.
    if (!CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
        return -1;
    }
    CloseHandle(process.hThread);
    int result = -2;
    if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(seconds * 1000)) ==
        WAIT_OBJECT_0) {
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        result = static_cast<int>(code);
    } else {
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, INFINITE);
    }
    CloseHandle(process.hProcess);
    return result;
#else
    std::vector<std::string> texts{program};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : texts) {
        argv.push_back(&text[0]);
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#endif
}

}  // namespace portable
