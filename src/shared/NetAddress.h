// An IPv4 address and port parsed from the server text, and the start and stop of the
// socket layer.
#pragma once

#include <cstdint>
#include <string>

#include "Platform.h"

class CNetAddress {
public:
    // `text` is a host, optionally followed by a colon and a port ("127.0.0.1:22052"). Only
    // its first 127 characters are used. The host part ends at the first colon; the port is
    // the number after the last colon, cut to its low 16 bits. A host that begins with a
    // digit is read as a dotted number (unreadable: 255.255.255.255), any other is looked up
    // by name (first IPv4 address). A failed look-up leaves address 0 and port 0.
    explicit CNetAddress(const std::string& text);
    virtual ~CNetAddress();

    // Family, port and address, in network order; nothing else of `address` is written.
    void ToSockAddr(sockaddr_in* address) const;
    // "a.b.c.d:port".
    std::string Format() const;

private:
    uint32_t m_nAddress;  // network order: the bytes in memory are the dotted numbers
    uint16_t m_nPort;     // network order
};

// The server text of a configuration file: without a leading UTF-8 byte-order mark and the
// blanks (space, tab, CR, LF) before and after it.
std::string TrimServerText(const std::string& text);
// Whether CNetAddress can read `text` as a server, judged without a name look-up: a host that
// is a dotted number that reads or a name of letters, digits, '-', '_' and '.', and a port
// other than 0.
bool IsServerText(const std::string& text);

// Starts Windows Sockets 2.2; false when that fails.
bool NetStartup();
void NetCleanup();
