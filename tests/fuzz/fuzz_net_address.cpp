// CNetAddress from any server text: no crash, and the printed form reads back as the same
// address and port (the resolver is the fuzz stub: only "localhost" resolves); the reading of a
// configuration file's text.
#include <cstdio>
#include <cstring>

#include "FuzzSupport.h"
#include "NetAddress.h"

namespace {

sockaddr_in SocketAddress(const CNetAddress& address) {
    sockaddr_in socketAddress;
    std::memset(&socketAddress, 0xA5, sizeof(socketAddress));
    address.ToSockAddr(&socketAddress);
    return socketAddress;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = FuzzText(data, size);
    CNetAddress address(text);
    const std::string printed = address.Format();

    unsigned a, b, c, d, port;
    char rest;
    FUZZ_CHECK(std::sscanf(printed.c_str(), "%u.%u.%u.%u:%u%c", &a, &b, &c, &d, &port, &rest) == 5);
    FUZZ_CHECK(a < 256 && b < 256 && c < 256 && d < 256 && port < 65536);

    const sockaddr_in first = SocketAddress(address);
    FUZZ_CHECK(first.sin_family == AF_INET);
    const sockaddr_in again = SocketAddress(CNetAddress(printed));
    FUZZ_CHECK(again.sin_port == first.sin_port);
    FUZZ_CHECK(again.sin_addr.s_addr == first.sin_addr.s_addr);

    // Only the first 127 characters count.
    if (size > 127) {
        const sockaddr_in cut = SocketAddress(CNetAddress(text.substr(0, 127)));
        FUZZ_CHECK(cut.sin_port == first.sin_port);
        FUZZ_CHECK(cut.sin_addr.s_addr == first.sin_addr.s_addr);
    }

    // A configuration file's text: the trimmed text lies inside it, and a dotted number that is
    // judged to name a server reads with its port.
    const std::string trimmed = TrimServerText(text);
    FUZZ_CHECK(text.find(trimmed) != std::string::npos);
    if (IsServerText(trimmed) && trimmed[0] >= '0' && trimmed[0] <= '9') {
        FUZZ_CHECK(SocketAddress(CNetAddress(trimmed)).sin_port != 0);
    }
    return 0;
}
