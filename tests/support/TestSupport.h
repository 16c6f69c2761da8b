// Helpers shared by the unit tests.
#pragma once

#include <string>

namespace testsupport {

// Makes a fresh directory under /tmp the working directory for its lifetime, so that tests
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

}  // namespace testsupport
