#include "TestSupport.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "Portability.h"

namespace testsupport {

ScopedWorkingDirectory::ScopedWorkingDirectory() {
    std::error_code error;
    m_previous = std::filesystem::current_path(error).string();
    m_path = portable::MakeTemporaryDirectory("halvaron-test-");
    if (!m_path.empty()) {
        std::filesystem::current_path(m_path, error);
        if (error) {
            m_path.clear();
        }
    }
}

ScopedWorkingDirectory::~ScopedWorkingDirectory() {
    std::error_code error;
    if (!m_previous.empty()) {
        std::filesystem::current_path(m_previous, error);
        if (error) {
            return;
        }
    }
    if (!m_path.empty()) {
        std::filesystem::remove_all(m_path, error);
    }
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

namespace {

// The numbers of de_DE's C++ locale: a decimal comma and points between groups of three. Built
// here on every system: MinGW-w64's C++ runtime knows no named locales, and the C library's
// newlocale leaks the LOCPATH it reads.
class CommaNumpunct : public std::numpunct<char> {
protected:
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

#if defined(_WIN32)

bool SetCommaLocale() {
    return std::setlocale(LC_ALL, "German_Germany.1252") != nullptr;
}

#else

const char kCommaLocale[] = "de_DE.UTF-8";

// Made in a directory of its own and moved into place, so that test processes starting
// together never read a half-written locale.
void MakeCommaLocale(const std::string& directory) {
    std::string work = directory + ".XXXXXX";
    if (!mkdtemp(&work[0])) {
        return;
    }
    const std::string made = work + "/" + kCommaLocale;
    const std::string command = "localedef -c -i de_DE -f UTF-8 '" + made + "' > /dev/null 2>&1";
    if (std::system(command.c_str()) >= 0) {
        std::error_code ignored;
        std::filesystem::create_directories(directory, ignored);
        std::filesystem::rename(made, directory + "/" + kCommaLocale, ignored);
    }
    std::error_code ignored;
    std::filesystem::remove_all(work, ignored);
}

bool SetCommaLocale() {
    if (std::setlocale(LC_ALL, kCommaLocale)) {
        return true;
    }
    // Made before it is looked for: the C library remembers a locale it did not find.
    const std::string directory = HALVARON_TEST_LOCALE_DIR;
    if (!std::filesystem::exists(directory + "/" + kCommaLocale + "/LC_NUMERIC")) {
        MakeCommaLocale(directory);
    }
    setenv("LOCPATH", directory.c_str(), 1);
    const bool set = std::setlocale(LC_ALL, kCommaLocale) != nullptr;
    unsetenv("LOCPATH");
    return set;
}

#endif

}  // namespace

ScopedCommaLocale::ScopedCommaLocale() : m_previousCout(std::cout.getloc()) {
    m_active = SetCommaLocale();
    const std::locale comma(std::locale::classic(), new CommaNumpunct);
    std::locale::global(comma);
    std::cout.imbue(comma);
}

ScopedCommaLocale::~ScopedCommaLocale() {
    std::cout.imbue(m_previousCout);
    std::locale::global(std::locale::classic());
    std::setlocale(LC_ALL, "C");
}

void InBothLocales(const std::function<void()>& check) {
    {
        SCOPED_TRACE("C locale");
        check();
    }
    SCOPED_TRACE("comma-decimal locale");
    ScopedCommaLocale locale;
    ASSERT_TRUE(locale.Active());
    check();
}

}  // namespace testsupport
