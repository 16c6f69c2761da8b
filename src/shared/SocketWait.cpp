#include "SocketWait.h"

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
    timeout.tv_usec = (milliseconds % 1000) * 1000;
    if (what == SOCKET_WAIT_READ) {
        return select(0, &ready, nullptr, nullptr, &timeout);
    }
    // A connect that failed shows in the exception set on Windows.
    return select(0, nullptr, &ready, &failed, &timeout);
}

#else

int WaitOnce(SOCKET socket, ESocketWait what, int milliseconds) {
    pollfd entry;
    entry.fd = socket;
    entry.events = what == SOCKET_WAIT_READ ? POLLIN : POLLOUT;
    entry.revents = 0;
    return poll(&entry, 1, milliseconds);
}

#endif

}  // namespace

int WaitSocket(SOCKET socket, ESocketWait what, int milliseconds) {
    const DWORD start = GetTickCount();
    int left = milliseconds;
    for (;;) {
        int result = WaitOnce(socket, what, left);
        if (result != SOCKET_ERROR || WSAGetLastError() != WSAEINTR) {
            return result;
        }
        // Unsigned difference: correct across the tick count's wrap-around.
        left = milliseconds - static_cast<int>(GetTickCount() - start);
        if (left <= 0) {
            return 0;
        }
    }
}

int SendWithin(SOCKET socket, const char* data, int size, int milliseconds) {
#if defined(_WIN32)
    DWORD timeout = static_cast<DWORD>(milliseconds);
    const int timedOut = WSAETIMEDOUT;
#else
    timeval timeout;
    timeout.tv_sec = milliseconds / 1000;
    timeout.tv_usec = (milliseconds % 1000) * 1000;
    const int timedOut = EAGAIN;
#endif
    if (setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout),
                   sizeof(timeout)) != 0) {
        return SOCKET_ERROR;
    }
    int sent = send(socket, data, size, HALVARON_SEND_FLAGS);
    if (sent == SOCKET_ERROR) {
        const int error = WSAGetLastError();
        if (error == timedOut || error == WSAEWOULDBLOCK) {
            return 0;
        }
    }
    return sent;
}
