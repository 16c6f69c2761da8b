#include "NetAddress.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const size_t MAX_ADDRESS_TEXT = 127;

// The number as the 32-bit atoi reads it (blanks, a sign, digits): beyond the int range, its
// nearest limit, on every build.
int ReadNumber(const char* text) {
    const long number = std::strtol(text, nullptr, 10);
    return static_cast<int>(std::min<long>(std::max<long>(number, INT_MIN), INT_MAX));
}

}  // namespace

CNetAddress::CNetAddress(const std::string& text) : m_nAddress(0), m_nPort(0) {
    char buffer[MAX_ADDRESS_TEXT + 1];
    size_t length = text.copy(buffer, MAX_ADDRESS_TEXT);
    buffer[length] = '\0';
    length = std::strlen(buffer);

    // Every colon ends the host part; the number after the last one is the port.
    uint16_t port = 0;
    for (size_t i = 0; i < length; ++i) {
        if (buffer[i] == ':') {
            buffer[i] = '\0';
            port = htons(static_cast<uint16_t>(ReadNumber(buffer + i + 1) & 0xFFFF));
        }
    }

    if (buffer[0] >= '0' && buffer[0] <= '9') {
        m_nAddress = inet_addr(buffer);
        m_nPort = port;
        return;
    }
    // An empty host is no address: Windows would look the empty name up as the local host.
    if (buffer[0] == '\0') {
        return;
    }
    const hostent* host = gethostbyname(buffer);
    if (host && host->h_addrtype == AF_INET && host->h_length == 4 && host->h_addr_list &&
        host->h_addr_list[0]) {
        std::memcpy(&m_nAddress, host->h_addr_list[0], 4);
        m_nPort = port;
    }
}

CNetAddress::~CNetAddress() {}

void CNetAddress::ToSockAddr(sockaddr_in* address) const {
    address->sin_family = AF_INET;
    address->sin_port = m_nPort;
    address->sin_addr.s_addr = m_nAddress;
}

std::string CNetAddress::Format() const {
    unsigned char bytes[4];
    std::memcpy(bytes, &m_nAddress, 4);
    char text[32];
    std::snprintf(text, sizeof(text), "%i.%i.%i.%i:%i", bytes[0], bytes[1], bytes[2], bytes[3],
                  static_cast<int>(ntohs(m_nPort)));
    return text;
}

bool NetStartup() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

void NetCleanup() {
    WSACleanup();
}
