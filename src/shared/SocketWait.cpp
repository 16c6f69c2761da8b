/*
 * Waits for one socket to become ready, and sends a block of bytes without letting a full socket
 * hold the caller past a deadline. The send loop tries the socket first and waits for room when it
 * has none, through the same wait that callers can use directly. The two platform blocks supply a
 * single wait, the send flags and the would-block test; the loops built on them are shared.
 * Deadlines are fixed points on the steady clock, so repeated waits use up one budget instead of
 * starting afresh.
 */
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

int SendNow(SOCKET socket, const char* data, int size, SocketClock::time_point deadline) {
    int taken = 0;
    while (taken < size) {
        const int sent = send(socket, data + taken, size - taken, kSendNowFlags);
        if (sent > 0) {
            taken += sent;
            continue;
        }
        // A send that returns 0 has set no error, so it counts as 0 here and goes on to the wait
        // for room.
        const int error = sent == SOCKET_ERROR ? WSAGetLastError() : 0;
        if (sent == SOCKET_ERROR && !WouldBlock(error) && error != WSAEINTR) {
            // Bytes already taken outweigh the error: after 300 of 1000 the caller gets 300, not
            // SOCKET_ERROR.
            return taken > 0 ? taken : SOCKET_ERROR;
        }
        const int left = MillisecondsLeft(deadline);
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

}  // namespace

int WaitSocket(SOCKET socket, ESocketWait what, int milliseconds) {
    const SocketClock::time_point deadline =
        SocketClock::now() + std::chrono::milliseconds(milliseconds);
    int left = milliseconds;
    for (;;) {
        int result = WaitOnce(socket, what, left);
        if (result != SOCKET_ERROR || WSAGetLastError() != WSAEINTR) {
            return result;
        }
        left = MillisecondsLeft(deadline);
        if (left <= 0) {
            return 0;
        }
    }
}

int SendBefore(SOCKET socket, const char* data, int size, SocketClock::time_point deadline) {
    if (size <= 0) {
        return 0;
    }
#if defined(_WIN32)
    u_long nonBlocking = 1;
    if (ioctlsocket(socket, FIONBIO, &nonBlocking) == SOCKET_ERROR) {
        return SOCKET_ERROR;
    }
    const int taken = SendNow(socket, data, size, deadline);
    // Should blocking mode not come back, the reads still follow a wait that found data.
    u_long blocking = 0;
    ioctlsocket(socket, FIONBIO, &blocking);
    return taken;
#else
    return SendNow(socket, data, size, deadline);
#endif
}

int SendWithin(SOCKET socket, const char* data, int size, int milliseconds) {
    return SendBefore(socket, data, size,
                      SocketClock::now() + std::chrono::milliseconds(milliseconds));
}
