// Bounded waits on one socket and the time bound of its sends. On POSIX the waits use poll,
// which takes any socket number (select's fd_set ends at 1024); Windows keeps select, whose
// fd_set is a list of sockets.
#pragma once

#include "Platform.h"

enum ESocketWait {
    SOCKET_WAIT_READ,   // data, the peer's close or an error
    SOCKET_WAIT_WRITE,  // a finished connect (or a failed one) or room to send
};

// Waits at most `milliseconds` until `socket` is ready for `what`. A signal that cuts the wait
// short does not end it: it goes on for the time left. 0 on time-out, positive when ready,
// SOCKET_ERROR on failure.
int WaitSocket(SOCKET socket, ESocketWait what, int milliseconds);

// A send on `socket` returns after at most `milliseconds`, with what the socket took by then.
bool SetSendTimeout(SOCKET socket, int milliseconds);
