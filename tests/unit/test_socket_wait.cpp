#include <gtest/gtest.h>

#include <chrono>
#include <functional>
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
