// The game against a service that sends a message of millions of answer lines.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "ClientHarness.h"

namespace e2e {
namespace {

// While it lives, the process's standard output goes to a pipe that a thread of its own reads
// and drops, counting the occurrences of each mark as the library writes them.
class OutputCounter {
public:
    explicit OutputCounter(std::vector<std::string> marks)
        : m_marks(std::move(marks)), m_counts(m_marks.size()) {
        std::fflush(stdout);
        int ends[2];
        if (pipe(ends) != 0) {
            return;
        }
        m_read = ends[0];
        m_saved = dup(STDOUT_FILENO);
        dup2(ends[1], STDOUT_FILENO);
        close(ends[1]);
        m_reader = std::thread([this] { Read(); });
    }
    ~OutputCounter() { Stop(); }
    // Standard output as it was; the counts are final.
    void Stop() {
        if (m_saved < 0) {
            return;
        }
        std::fflush(stdout);
        dup2(m_saved, STDOUT_FILENO);  // closes the pipe's last writing end: the reader ends
        close(m_saved);
        m_saved = -1;
        m_reader.join();
        close(m_read);
    }
    size_t Count(size_t mark) const { return m_counts[mark]; }

private:
    void Read() {
        size_t longest = 0;
        for (const std::string& mark : m_marks) {
            longest = std::max(longest, mark.size());
        }
        std::string text;  // the tail of the last piece, where a mark may begin
        char buffer[1 << 16];
        for (ssize_t n; (n = read(m_read, buffer, sizeof(buffer))) > 0;) {
            const size_t kept = text.size();
            text.append(buffer, static_cast<size_t>(n));
            for (size_t i = 0; i < m_marks.size(); ++i) {
                // Marks that end in the new bytes only: none is counted twice.
                size_t from = kept >= m_marks[i].size() ? kept - m_marks[i].size() + 1 : 0;
                for (size_t at = text.find(m_marks[i], from); at != std::string::npos;
                     at = text.find(m_marks[i], at + 1)) {
                    ++m_counts[i];
                }
            }
            text.erase(0, text.size() > longest ? text.size() - longest : 0);
        }
    }

    std::vector<std::string> m_marks;
    std::vector<std::atomic<size_t>> m_counts;
    int m_read = -1;
    int m_saved = -1;
    std::thread m_reader;
};

class HostileServiceTest : public ClientTest {
protected:
    // Logs on with an answer that never comes, so that the connection stays open; the session.
    std::string OpenSession() {
        Start();
        m_service->LeaveUnanswered(0, 0);
        EXPECT_TRUE(user->LogOn("KEY-LINKED"));
        EXPECT_TRUE(RunUntil([&] { return !m_service->Requests().empty(); }));
        return m_service->Requests()[0].sessionNumber;
    }
};

// Every line is a well-formed account-link answer, for a request the game never sent. (The
// bound on results waiting for the game is filled by the callback manager's own test.)
TEST_F(HostileServiceTest, StrayAnswersOfOneMessageGiveNoResult) {
    const std::string session = OpenSession();
    ASSERT_TRUE(m_service->SendRepeatedLine(session, "2 1 0 1", 200000));
    // The log-on's answer comes last; once it is read, the connection ends as idle.
    const std::string logOn = m_service->Requests()[0].tokens[1];
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(m_service->SendLines(session, {"0 " + logOn + " 0 1 1001 7 42"}));
    // The game stays on its loading screen until both messages have been read.
    ASSERT_TRUE(halvaron_service::Service::WaitFor(
        [&] { return m_service->OpenConnections() == 0; }, 60000));
    m_library.RunCallbacks();
    // The lines answer nothing this load sent: only the log-on gives a result.
    EXPECT_TRUE(linked.results.empty());
    ASSERT_EQ(authenticated.results.size(), 1u);
    EXPECT_EQ(authenticated.results[0].m_nResult, 1);
}

// The shutdown comes while the lines are being read: it leaves the rest and keeps its bound.
TEST_F(HostileServiceTest, ShutdownDuringAMessageOfMillionsOfLinesKeepsItsBound) {
    const std::string session = OpenSession();
    const size_t lines = 7900000;
    OutputCounter output({"received packet ! TYPE : `0` ID : `1`",
                          "Leaving the rest of a message: shutting down\n"});
    ASSERT_TRUE(m_service->SendRepeatedLine(session, "0 1 2", lines));
    const bool reading =
        halvaron_service::Service::WaitFor([&] { return output.Count(0) >= 100000; }, 30000);
    const Clock::time_point start = Clock::now();
    Shutdown();
    const double seconds = Seconds(start);
    output.Stop();
    ASSERT_TRUE(reading);
    EXPECT_LT(seconds, 3.5);
    // Read neither before the call nor after it.
    EXPECT_LT(output.Count(0), lines);
    EXPECT_EQ(1u, output.Count(1));
}

}  // namespace
}  // namespace e2e
