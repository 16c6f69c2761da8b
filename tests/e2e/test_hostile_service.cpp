// The game against a service that sends a message of millions of answer lines.
#include "ClientHarness.h"

namespace e2e {
namespace {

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

// Every line is a well-formed account-link answer, for a request the game never sent.
TEST_F(HostileServiceTest, ResultsOfOneMessageWaitingForTheGameStayBounded) {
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
    // The guard if they ever did: the waiting results stay within their bound.
    EXPECT_LE(linked.results.size(), 65536u);
}

TEST_F(HostileServiceTest, ShutdownDuringAMessageOfMillionsOfLinesKeepsItsBound) {
    const std::string session = OpenSession();
    ASSERT_TRUE(m_service->SendRepeatedLine(session, "0 1 2", 7900000));
    // The message is in and its lines are being read.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const Clock::time_point start = Clock::now();
    Shutdown();
    EXPECT_LT(Seconds(start), 3.5);
}

}  // namespace
}  // namespace e2e
