// Bounded waits and sends on one socket. On POSIX the waits use poll,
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

// One send of `size` bytes that returns after at most `milliseconds`: the count the socket
// took by then (0 when it took nothing in time), or SOCKET_ERROR when the send failed.
int SendWithin(SOCKET socket, const char* data, int size, int milliseconds);
