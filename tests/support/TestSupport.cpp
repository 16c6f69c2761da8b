#include "TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

ScopedWorkingDirectory::ScopedWorkingDirectory() {
    char current[PATH_MAX];
    if (getcwd(current, sizeof(current))) {
        m_previous = current;
    }
    char pattern[] = "/tmp/halvaron-test-XXXXXX";
    if (mkdtemp(pattern)) {
        m_path = pattern;
        if (chdir(m_path.c_str()) != 0) {
            m_path.clear();
        }
    }
}

ScopedWorkingDirectory::~ScopedWorkingDirectory() {
    if (!m_previous.empty() && chdir(m_previous.c_str()) != 0) {
        return;
    }
    if (!m_path.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

namespace {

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
