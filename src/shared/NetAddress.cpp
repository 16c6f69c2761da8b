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

// Cuts `text` to its first 127 characters into `buffer`, ends the host part at the first colon
// and returns the port, in network order: the number after the last colon.
uint16_t SplitServerText(const std::string& text, char (&buffer)[MAX_ADDRESS_TEXT + 1]) {
    size_t length = text.copy(buffer, MAX_ADDRESS_TEXT);
    buffer[length] = '\0';
    length = std::strlen(buffer);

    uint16_t port = 0;
    for (size_t i = 0; i < length; ++i) {
        if (buffer[i] == ':') {
            buffer[i] = '\0';
            port = htons(static_cast<uint16_t>(ReadNumber(buffer + i + 1) & 0xFFFF));
        }
    }
    return port;
}

bool IsDottedHost(const char* host) {
    return host[0] >= '0' && host[0] <= '9';
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

CNetAddress::CNetAddress(const std::string& text) : m_nAddress(0), m_nPort(0) {
    char buffer[MAX_ADDRESS_TEXT + 1];
    const uint16_t port = SplitServerText(text, buffer);

    if (IsDottedHost(buffer)) {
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

std::string TrimServerText(const std::string& text) {
    static const char kByteOrderMark[] = "\xEF\xBB\xBF";
    size_t start = text.compare(0, 3, kByteOrderMark) == 0 ? 3 : 0;
    size_t end = text.size();
    while (start < end && IsBlank(text[start])) {
        ++start;
    }
    while (end > start && IsBlank(text[end - 1])) {
        --end;
    }
    return text.substr(start, end - start);
}

bool IsServerText(const std::string& text) {
    char host[MAX_ADDRESS_TEXT + 1];
    if (SplitServerText(text, host) == 0 || host[0] == '\0') {
        return false;
    }
    if (IsDottedHost(host)) {
        return inet_addr(host) != INADDR_NONE || std::strcmp(host, "255.255.255.255") == 0;
    }
    for (const char* c = host; *c; ++c) {
        const bool letterOrDigit =
            (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9');
        if (!letterOrDigit && !std::strchr("-_.", *c)) {
            return false;
        }
    }
    return true;
}

bool NetStartup() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

void NetCleanup() {
    WSACleanup();
}
