#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

#include "SocketWait.h"

namespace {

struct Pair {
    int ours = -1;
    int theirs = -1;
};

// A connected pair of sockets; `number` >= 0 moves our end to that socket number.
Pair MakePair(int number) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        return Pair();
    }
    Pair pair{fds[0], fds[1]};
    if (number >= 0) {
        pair.ours = dup2(fds[0], number);
        close(fds[0]);
    }
    return pair;
}

double MillisecondsOf(const std::function<void()>& run) {
    auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

}  // namespace

// Socket numbers below and past the 1024 of select's fd_set behave the same.
class SocketWaitNumbers : public ::testing::TestWithParam<int> {};

TEST_P(SocketWaitNumbers, ReadWaitsForDataOrTheTimeOutWriteIsReadyAtOnce) {
    Pair pair = MakePair(GetParam());
    ASSERT_GE(pair.ours, 0);

    int result = -2;
    double waited = MillisecondsOf([&] { result = WaitSocket(pair.ours, SOCKET_WAIT_READ, 20); });
    EXPECT_EQ(0, result);
    EXPECT_GE(waited, 19.0);

    EXPECT_GT(WaitSocket(pair.ours, SOCKET_WAIT_WRITE, 20), 0);
    ASSERT_EQ(1, send(pair.theirs, "x", 1, 0));
    EXPECT_GT(WaitSocket(pair.ours, SOCKET_WAIT_READ, 20), 0);

    // The peer's close counts as readable: the read that follows sees it.
    char byte;
    ASSERT_EQ(1, recv(pair.ours, &byte, 1, 0));
    close(pair.theirs);
    EXPECT_GT(WaitSocket(pair.ours, SOCKET_WAIT_READ, 20), 0);
    close(pair.ours);
}

INSTANTIATE_TEST_SUITE_P(Numbers, SocketWaitNumbers, ::testing::Values(-1, 1500, 4000));

namespace {

// Our end with a small send buffer, so that a few KiB fill it.
Pair SmallBufferPair() {
    Pair pair = MakePair(-1);
    int size = 4096;
    setsockopt(pair.ours, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    setsockopt(pair.theirs, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    return pair;
}

SocketClock::time_point In(int milliseconds) {
    return SocketClock::now() + std::chrono::milliseconds(milliseconds);
}

}  // namespace

// A message many times the buffers goes whole while the peer reads it, over many partial sends.
TEST(SendBefore, TakesAMessageLargerThanTheBuffersWhileThePeerReads) {
    Pair pair = SmallBufferPair();
    ASSERT_GE(pair.ours, 0);
    const std::string message(1 << 20, 'm');
    std::string received;
    std::thread reader([&] {
        char buffer[4096];
        while (received.size() < message.size()) {
            const ssize_t got = recv(pair.theirs, buffer, sizeof(buffer), 0);
            if (got <= 0) {
                break;
            }
            received.append(buffer, static_cast<size_t>(got));
        }
    });
    const int sent =
        SendBefore(pair.ours, message.data(), static_cast<int>(message.size()), In(5000));
    reader.join();
    EXPECT_EQ(static_cast<int>(message.size()), sent);
    EXPECT_EQ(message, received);
    close(pair.ours);
    close(pair.theirs);
}

// A peer that does not read: the part that fits goes, and the send ends at its deadline; one that
// has passed still gets one try. A closed peer fails the send (and raises no SIGPIPE).
TEST(SendBefore, EndsAtTheDeadlineWithThePartTakenOrFailsOnAClosedPeer) {
    Pair pair = SmallBufferPair();
    ASSERT_GE(pair.ours, 0);
    EXPECT_EQ(5, SendBefore(pair.ours, "hello", 5, In(-10)));

    const std::string message(1 << 20, 'm');
    int sent = -2;
    double waited = MillisecondsOf([&] {
        sent = SendBefore(pair.ours, message.data(), static_cast<int>(message.size()), In(50));
    });
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, static_cast<int>(message.size()));
    EXPECT_GE(waited, 49.0);
    EXPECT_LT(waited, 500.0);

    waited = MillisecondsOf([&] { sent = SendBefore(pair.ours, "x", 1, In(-10)); });
    EXPECT_EQ(0, sent);
    EXPECT_LT(waited, 20.0);

    close(pair.theirs);
    EXPECT_EQ(SOCKET_ERROR, SendBefore(pair.ours, "x", 1, In(50)));
    close(pair.ours);
}
