#include "TestSupport.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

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

}  // namespace testsupport
