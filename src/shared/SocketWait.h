// Bounded waits and sends on one socket. On POSIX the waits use poll,
// which takes any socket number (select's fd_set ends at 1024); Windows keeps select, whose
// fd_set is a list of sockets. Both count their time on the real monotonic clock.
#pragma once

#include <chrono>

#include "Platform.h"

enum ESocketWait {
    SOCKET_WAIT_READ,   // data, the peer's close or an error
    SOCKET_WAIT_WRITE,  // a finished connect (or a failed one) or room to send
};

typedef std::chrono::steady_clock SocketClock;

// Waits at most `milliseconds` until `socket` is ready for `what`. A signal that cuts the wait
// short does not end it: it goes on for the time left. 0 on time-out, positive when ready,
// SOCKET_ERROR on failure.
int WaitSocket(SOCKET socket, ESocketWait what, int milliseconds);

// Waits at most `milliseconds` until `socket` has data to read or room to send. 0 on time-out,
// positive when ready, SOCKET_ERROR on failure; `readable` is set when data, the peer's close or
// an error is there (else only room to send).
int WaitSocketEither(SOCKET socket, int milliseconds, bool& readable);

// Sends `size` bytes without blocking, waiting for room only until `deadline`: the socket gets
// one try even when the deadline has passed. Returns the count taken (`size` when all went,
// fewer when the time ran out or the send failed after a part), or SOCKET_ERROR when the send
// failed before any byte went.
int SendBefore(SOCKET socket, const char* data, int size, SocketClock::time_point deadline);

// SendBefore with a deadline `milliseconds` from now.
int SendWithin(SOCKET socket, const char* data, int size, int milliseconds);

// SendBefore that stops early once the socket has taken nothing for `stallMs` since
// `lastTaken`, which every byte taken moves to its time.
int SendWhileTaken(SOCKET socket, const char* data, int size, SocketClock::time_point deadline,
                   SocketClock::time_point& lastTaken, int stallMs);
