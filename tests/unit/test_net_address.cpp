#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "NetAddress.h"

TEST(NetAddress, ParsesHostAndPort) {
    // A label of more than 63 characters, and the empty name, fail inside the resolver
    // without a query leaving the machine.
    const std::string unresolvable(70, 'a');
    struct Case {
        std::string text;
        std::string formatted;
    } cases[] = {
        {"127.0.0.1:22052", "127.0.0.1:22052"},
        {"127.0.0.1", "127.0.0.1:0"},
        {"127.0.0.1:22052\n", "127.0.0.1:22052"},
        {"127.0.0.1:22052\r\n", "127.0.0.1:22052"},
        {"127.0.0.1:80:22052", "127.0.0.1:22052"},
        {"127.0.0.1:65616", "127.0.0.1:80"},
        {"127.0.0.1:-1", "127.0.0.1:65535"},
        {"127.0.0.1: 42", "127.0.0.1:42"},
        {"127.0.0.1:abc", "127.0.0.1:0"},
        {"127.0.0.1:", "127.0.0.1:0"},
        {"127.0.0.1:99999999999999999999", "127.0.0.1:65535"},
        // Beyond the int range the port is read as the nearest limit, on 32- and 64-bit builds.
        {"127.0.0.1:2147483647", "127.0.0.1:65535"},
        {"127.0.0.1:2147483648", "127.0.0.1:65535"},
        {"127.0.0.1:4294967297", "127.0.0.1:65535"},
        {"127.0.0.1:-2147483648", "127.0.0.1:0"},
        {"127.0.0.1:-2147483649", "127.0.0.1:0"},
        {"127.1:5", "127.0.0.1:5"},
        {"10.20.30.40:1", "10.20.30.40:1"},
        // A host that begins with a digit is never looked up by name.
        {"1localhost:80", "255.255.255.255:80"},
        {"127.0.0.1.5:80", "255.255.255.255:80"},
        {"999.0.0.1:80", "255.255.255.255:80"},
        // Names are looked up; the first IPv4 address is taken.
        {"localhost:22052", "127.0.0.1:22052"},
        {"localhost", "127.0.0.1:0"},
        // A failed look-up leaves address and port 0.
        {unresolvable + ":22052", "0.0.0.0:0"},
        {":22052", "0.0.0.0:0"},
        {"", "0.0.0.0:0"},
    };
    ASSERT_TRUE(NetStartup());  // Windows looks names up only with the sockets started
    for (const Case& c : cases) {
        EXPECT_EQ(CNetAddress(c.text).Format(), c.formatted) << '"' << c.text << '"';
    }
    NetCleanup();
}

TEST(NetAddress, UsesOnlyTheFirst127Characters) {
    // Digits of the port beyond the cut are not read.
    std::string longPort = "127.0.0.1:" + std::string(115, '0') + "1234";
    ASSERT_EQ(longPort.size(), 129u);
    EXPECT_EQ(CNetAddress(longPort).Format(), "127.0.0.1:12");

    // A colon beyond the cut does not count.
    std::string lateColon = "127.0.0.1:5" + std::string(116, 'x') + ":99";
    ASSERT_EQ(lateColon.size(), 130u);
    EXPECT_EQ(CNetAddress(lateColon).Format(), "127.0.0.1:5");

    // A NUL ends the text.
    EXPECT_EQ(CNetAddress(std::string("127.0.0.1:7\0:9", 14)).Format(), "127.0.0.1:7");
}

// A configuration file's text as editors save it: the byte-order mark and the blanks around the
// address are left out; what reads today reads as before.
TEST(NetAddress, ServerTextOfAConfigurationFile) {
    const std::string bom = "\xEF\xBB\xBF";
    struct Case {
        std::string text;
        std::string trimmed;
        std::string formatted;
        bool readable;
    } cases[] = {
        // Read as before.
        {"127.0.0.1:22052", "127.0.0.1:22052", "127.0.0.1:22052", true},
        {"127.0.0.1:22052\n", "127.0.0.1:22052", "127.0.0.1:22052", true},
        {"127.0.0.1:22052\r\n", "127.0.0.1:22052", "127.0.0.1:22052", true},
        {"127.0.0.1:22052\r\nsecond line\r\n", "127.0.0.1:22052\r\nsecond line", "127.0.0.1:22052",
         true},
        {"127.0.0.1: 42", "127.0.0.1: 42", "127.0.0.1:42", true},
        {"127.1:5", "127.1:5", "127.0.0.1:5", true},
        {"localhost:22052", "localhost:22052", "127.0.0.1:22052", true},
        {"255.255.255.255:1", "255.255.255.255:1", "255.255.255.255:1", true},
        // Read now: a byte-order mark, blanks and line ends around the address.
        {bom + "127.0.0.1:22052", "127.0.0.1:22052", "127.0.0.1:22052", true},
        {bom + "127.0.0.1:22052\r\n", "127.0.0.1:22052", "127.0.0.1:22052", true},
        {" 127.0.0.1:22052", "127.0.0.1:22052", "127.0.0.1:22052", true},
        {"\t\r\n 10.20.30.40:1 \t\r\n", "10.20.30.40:1", "10.20.30.40:1", true},
        {bom + "  localhost:22052  ", "localhost:22052", "127.0.0.1:22052", true},
        // Still no address: these are reported.
        {"", "", "0.0.0.0:0", false},
        {bom, "", "0.0.0.0:0", false},
        {bom + " \r\n", "", "0.0.0.0:0", false},
        {":22052", ":22052", "0.0.0.0:0", false},
        {"127.0.0.1", "127.0.0.1", "127.0.0.1:0", false},
        {"127.0.0.1:abc", "127.0.0.1:abc", "127.0.0.1:0", false},
        {"127.0.0.1:65536", "127.0.0.1:65536", "127.0.0.1:0", false},
        {"999.0.0.1:80", "999.0.0.1:80", "255.255.255.255:80", false},
        {"1localhost:80", "1localhost:80", "255.255.255.255:80", false},
        {bom + bom + "127.0.0.1:1", bom + "127.0.0.1:1", "0.0.0.0:0", false},
        {"local host:80", "local host:80", "0.0.0.0:0", false},
    };
    ASSERT_TRUE(NetStartup());
    for (const Case& c : cases) {
        const std::string trimmed = TrimServerText(c.text);
        EXPECT_EQ(trimmed, c.trimmed) << '"' << c.text << '"';
        EXPECT_EQ(CNetAddress(trimmed).Format(), c.formatted) << '"' << c.text << '"';
        EXPECT_EQ(IsServerText(trimmed), c.readable) << '"' << c.text << '"';
    }
    NetCleanup();
}

TEST(NetAddress, FillsOnlyFamilyPortAndAddress) {
    sockaddr_in address;
    std::memset(&address, 0xAB, sizeof(address));
    CNetAddress("127.0.0.1:22052").ToSockAddr(&address);
    EXPECT_EQ(address.sin_family, AF_INET);
    EXPECT_EQ(ntohs(address.sin_port), 22052);
    EXPECT_EQ(ntohl(address.sin_addr.s_addr), 0x7F000001u);
    for (unsigned char byte : address.sin_zero) {
        EXPECT_EQ(byte, 0xAB);
    }

    std::memset(&address, 0, sizeof(address));
    CNetAddress("10.20.30.40:258").ToSockAddr(&address);
    const unsigned char* addressBytes = reinterpret_cast<const unsigned char*>(&address.sin_addr);
    EXPECT_EQ(addressBytes[0], 10);
    EXPECT_EQ(addressBytes[3], 40);
    const unsigned char* portBytes = reinterpret_cast<const unsigned char*>(&address.sin_port);
    EXPECT_EQ(portBytes[0], 1);  // network order: 258 = 0x0102
    EXPECT_EQ(portBytes[1], 2);
}

TEST(NetAddress, StartsAndStopsTheSocketLayer) {
    EXPECT_TRUE(NetStartup());
    NetCleanup();
}
