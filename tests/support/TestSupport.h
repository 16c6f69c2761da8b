// Helpers shared by the unit tests.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <locale>
#include <string>

namespace testsupport {

// How a death test sees a process end through abort(): SIGABRT on POSIX, exit code 3 with the
// Windows C runtime.
#if defined(_WIN32)
inline ::testing::ExitedWithCode Aborted() {
    return ::testing::ExitedWithCode(3);
}
#else
inline ::testing::KilledBySignal Aborted() {
    return ::testing::KilledBySignal(SIGABRT);
}
#endif

// Makes a fresh temporary directory the working directory for its lifetime, so that tests
// running in parallel never share the library's log files; removes it afterwards.
class ScopedWorkingDirectory {
public:
    ScopedWorkingDirectory();
    ~ScopedWorkingDirectory();
    const std::string& Path() const { return m_path; }

private:
    std::string m_previous;
    std::string m_path;
};

// The whole content of a file, or an empty text when it cannot be read.
std::string ReadFile(const std::string& path);

// For its lifetime, the locale of a game in a country that writes a decimal comma: de_DE.UTF-8
// as the C locale (setlocale; where the machine lacks it, made with localedef in the build tree
// once), and its decimal comma and digit grouping in the C++ global locale and std::cout's.
// Active() tells that the C locale is set.
class ScopedCommaLocale {
public:
    ScopedCommaLocale();
    ~ScopedCommaLocale();
    bool Active() const { return m_active; }

private:
    bool m_active = false;
    std::locale m_previousCout;
};

// Runs `check` in the C locale, then again in the comma-decimal locale of ScopedCommaLocale.
void InBothLocales(const std::function<void()>& check);

}  // namespace testsupport
