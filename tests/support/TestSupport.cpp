#include "TestSupport.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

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

#if defined(_WIN32)

// The C++ runtime of MinGW-w64 knows no named locales: the comma comes from a facet, and the C
// library's own locale from the Windows name.
class CommaNumpunct : public std::numpunct<char> {
protected:
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

bool SetCommaLocale() {
    if (!std::setlocale(LC_ALL, "German_Germany.1252")) {
        return false;
    }
    std::locale::global(std::locale(std::locale::classic(), new CommaNumpunct));
    return true;
}

}  // namespace

ScopedCommaLocale::ScopedCommaLocale() : m_previousCout(std::cout.getloc()) {
    m_active = SetCommaLocale();
    if (m_active) {
        std::cout.imbue(std::locale());
    }
}

ScopedCommaLocale::~ScopedCommaLocale() {
    std::cout.imbue(m_previousCout);
    std::locale::global(std::locale::classic());
    std::setlocale(LC_ALL, "C");
}

#else

const char kCommaLocale[] = "de_DE.UTF-8";

bool SetCommaLocale() {
    try {
        std::locale::global(std::locale(kCommaLocale));
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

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

}  // namespace

ScopedCommaLocale::ScopedCommaLocale() : m_previousCout(std::cout.getloc()) {
    m_active = SetCommaLocale();
    if (!m_active) {
        // Made before it is looked for: the C library remembers a locale it did not find.
        const std::string directory = HALVARON_TEST_LOCALE_DIR;
        if (!std::filesystem::exists(directory + "/" + kCommaLocale + "/LC_NUMERIC")) {
            MakeCommaLocale(directory);
        }
        setenv("LOCPATH", directory.c_str(), 1);
        m_active = SetCommaLocale();
        unsetenv("LOCPATH");
    }
    if (m_active) {
        std::cout.imbue(std::locale());
    }
}

ScopedCommaLocale::~ScopedCommaLocale() {
    std::cout.imbue(m_previousCout);
    std::locale::global(std::locale::classic());
}

#endif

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
