#include "SocketWait.h"

#include <algorithm>
#include <climits>

#if !defined(_WIN32)
#include <poll.h>
#endif

namespace {

#if defined(_WIN32)

int WaitOnce(SOCKET socket, ESocketWait what, int milliseconds) {
    fd_set ready;
    fd_set failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(socket, &ready);
    FD_SET(socket, &failed);
    timeval timeout;
    timeout.tv_sec = milliseconds / 1000;
    // The microsecond part stays below one second: 1500 ms gives 1 s and 500000 us.
    timeout.tv_usec = (milliseconds % 1000) * 1000;
    if (what == SOCKET_WAIT_READ) {
        return select(0, &ready, nullptr, nullptr, &timeout);
    }
    // A connect that failed shows in the exception set on Windows.
    return select(0, nullptr, &ready, &failed, &timeout);
}

int WaitEitherOnce(SOCKET socket, int milliseconds, bool& readable) {
    fd_set reading;
    fd_set writing;
    FD_ZERO(&reading);
    FD_ZERO(&writing);
    FD_SET(socket, &reading);
    FD_SET(socket, &writing);
    timeval timeout;
    timeout.tv_sec = milliseconds / 1000;
    timeout.tv_usec = (milliseconds % 1000) * 1000;
    const int result = select(0, &reading, &writing, nullptr, &timeout);
    readable = result > 0 && FD_ISSET(socket, &reading);
    return result;
}

// Windows sockets have no per-call flag: the socket is non-blocking for the whole send.
const int kSendNowFlags = HALVARON_SEND_FLAGS;

bool WouldBlock(int error) {
    return error == WSAEWOULDBLOCK;
}

#else

int WaitOnce(SOCKET socket, ESocketWait what, int milliseconds) {
    pollfd entry;
    entry.fd = socket;
    entry.events = what == SOCKET_WAIT_READ ? POLLIN : POLLOUT;
    entry.revents = 0;
    // poll reports errors and hang-ups without being asked, so a failed connect also ends the wait
    // with a positive result.
    return poll(&entry, 1, milliseconds);
}

int WaitEitherOnce(SOCKET socket, int milliseconds, bool& readable) {
    pollfd entry;
    entry.fd = socket;
    entry.events = POLLIN | POLLOUT;
    entry.revents = 0;
    const int result = poll(&entry, 1, milliseconds);
    readable = result > 0 && (entry.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
    return result;
}

const int kSendNowFlags = HALVARON_SEND_FLAGS | MSG_DONTWAIT;

bool WouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

#endif

// Whole milliseconds left until `deadline`; 0 once it has passed.
int MillisecondsLeft(SocketClock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SocketClock::now());
    // A passed deadline gives 0, not a negative number, which poll would take as a wait without
    // end; a far one is cut to INT_MAX.
    return static_cast<int>(std::min<long long>(std::max<long long>(left.count(), 0), INT_MAX));
}

// Sends until all went, `deadline` passed, or, with `lastTaken`, nothing was taken for
// `stallMs` since it.
int SendNow(SOCKET socket, const char* data, int size, SocketClock::time_point deadline,
            SocketClock::time_point* lastTaken, int stallMs) {
    int taken = 0;
    while (taken < size) {
        const int sent = send(socket, data + taken, size - taken, kSendNowFlags);
        if (sent > 0) {
            taken += sent;
            if (lastTaken) {
                *lastTaken = SocketClock::now();
            }
            continue;
        }
        const int error = sent == SOCKET_ERROR ? WSAGetLastError() : 0;
        if (sent == SOCKET_ERROR && !WouldBlock(error) && error != WSAEINTR) {
            return taken > 0 ? taken : SOCKET_ERROR;
        }
        SocketClock::time_point until = deadline;
        if (lastTaken) {
            until = std::min(until, *lastTaken + std::chrono::milliseconds(stallMs));
        }
        const int left = MillisecondsLeft(until);
        if (left <= 0) {
            break;
        }
        if (error == WSAEINTR) {
            continue;
        }
        const int ready = WaitSocket(socket, SOCKET_WAIT_WRITE, left);
        if (ready == 0) {
            break;
        }
        if (ready == SOCKET_ERROR) {
            return taken > 0 ? taken : SOCKET_ERROR;
        }
    }
    return taken;
}

int SendNonBlocking(SOCKET socket, const char* data, int size, SocketClock::time_point deadline,
                    SocketClock::time_point* lastTaken, int stallMs) {
    if (size <= 0) {
        return 0;
    }
#if defined(_WIN32)
    u_long nonBlocking = 1;
    if (ioctlsocket(socket, FIONBIO, &nonBlocking) == SOCKET_ERROR) {
        return SOCKET_ERROR;
    }
    const int taken = SendNow(socket, data, size, deadline, lastTaken, stallMs);
    // Should blocking mode not come back, the reads still follow a wait that found data.
    u_long blocking = 0;
    ioctlsocket(socket, FIONBIO, &blocking);
    return taken;
#else
    return SendNow(socket, data, size, deadline, lastTaken, stallMs);
#endif
}

}  // namespace

namespace {

// Runs `waitOnce(milliseconds)` again for the time left whenever a signal cuts it short; 0 once
// the time has run out.
template <typename WaitOnceFor>
int WaitThroughSignals(int milliseconds, WaitOnceFor waitOnce) {
    const SocketClock::time_point deadline =
        SocketClock::now() + std::chrono::milliseconds(milliseconds);
    int left = milliseconds;
    for (;;) {
        int result = waitOnce(left);
        if (result != SOCKET_ERROR || WSAGetLastError() != WSAEINTR) {
            return result;
        }
        left = MillisecondsLeft(deadline);
        if (left <= 0) {
            return 0;
        }
    }
}

}  // namespace

int WaitSocket(SOCKET socket, ESocketWait what, int milliseconds) {
    return WaitThroughSignals(milliseconds, [&](int left) { return WaitOnce(socket, what, left); });
}

int WaitSocketEither(SOCKET socket, int milliseconds, bool& readable) {
    readable = false;
    return WaitThroughSignals(milliseconds,
                              [&](int left) { return WaitEitherOnce(socket, left, readable); });
}

int SendBefore(SOCKET socket, const char* data, int size, SocketClock::time_point deadline) {
    return SendNonBlocking(socket, data, size, deadline, nullptr, 0);
}

int SendWhileTaken(SOCKET socket, const char* data, int size, SocketClock::time_point deadline,
                   SocketClock::time_point& lastTaken, int stallMs) {
    return SendNonBlocking(socket, data, size, deadline, &lastTaken, stallMs);
}

int SendWithin(SOCKET socket, const char* data, int size, int milliseconds) {
    return SendBefore(socket, data, size,
                      SocketClock::now() + std::chrono::milliseconds(milliseconds));
}
