#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Packet.h"

namespace {

std::vector<unsigned char> Bytes(const CPacket& packet) {
    return std::vector<unsigned char>(packet.m_pData, packet.m_pData + packet.m_nSize);
}

std::vector<unsigned char> Bytes(const std::string& text) {
    return std::vector<unsigned char>(text.begin(), text.end());
}

CPacket PacketOf(const std::string& body) {
    CPacket packet(false);
    packet.WriteData(body.data(), static_cast<int>(body.size()));
    return packet;
}

}  // namespace

TEST(PacketBuffer, NewPacketHasNoBuffer) {
    CPacket packet(false);
    EXPECT_EQ(packet.m_pData, nullptr);
    EXPECT_EQ(packet.m_nSize, 0);
    EXPECT_EQ(packet.m_nCapacity, 0);
    EXPECT_EQ(packet.m_nReadPos, 0);
    EXPECT_FALSE(packet.m_bEncrypted);
    EXPECT_TRUE(CPacket(true).m_bEncrypted);

    packet.Initialize(0);
    EXPECT_EQ(packet.m_pData, nullptr);
    EXPECT_EQ(packet.m_nCapacity, 0);
}

TEST(PacketBuffer, InitializeAllocatesZeroBytes) {
    CPacket packet(false);
    packet.Initialize(32);
    ASSERT_NE(packet.m_pData, nullptr);
    EXPECT_EQ(packet.m_nSize, 0);
    EXPECT_EQ(packet.m_nCapacity, 32);
    EXPECT_EQ(std::vector<unsigned char>(packet.m_pData, packet.m_pData + 32),
              std::vector<unsigned char>(32, 0));
    // Within the capacity a write does not grow the buffer.
    packet.WriteString("0 1 2");
    EXPECT_EQ(packet.m_nSize, 6);
    EXPECT_EQ(packet.m_nCapacity, 32);
}

TEST(PacketBuffer, GrowsByTwiceTheRequestedCount) {
    CPacket packet(false);
    std::string ten(10, 'a');
    std::string fifteen(15, 'b');
    packet.WriteData(ten.data(), 10);
    EXPECT_EQ(packet.m_nSize, 10);
    EXPECT_EQ(packet.m_nCapacity, 20);
    packet.WriteData(fifteen.data(), 15);
    EXPECT_EQ(packet.m_nSize, 25);
    EXPECT_EQ(packet.m_nCapacity, 50);
    EXPECT_EQ(Bytes(packet), Bytes(ten + fifteen));
    for (int i = packet.m_nSize; i < packet.m_nCapacity; ++i) {
        EXPECT_EQ(packet.m_pData[i], 0) << "at " << i;
    }
    // GetSpace reserves at the write end.
    unsigned char* space = packet.GetSpace(5);
    EXPECT_EQ(space, packet.m_pData + 25);
    EXPECT_EQ(packet.m_nSize, 30);
    EXPECT_EQ(packet.GetSpace(-1), nullptr);
    EXPECT_EQ(packet.m_nSize, 30);
}

TEST(PacketBuffer, WritesBytesDataAndLines) {
    CPacket packet(false);
    packet.WriteString("");
    packet.WriteString("1 42 \"a b\"");
    packet.WriteByte(0x00);
    packet.WriteData("\r\n", 2);
    EXPECT_EQ(Bytes(packet), Bytes(std::string("\n1 42 \"a b\"\n\0\r\n", 15)));
}

TEST(PacketBuffer, ReadsLittleEndianWordsAndPastTheEnd) {
    CPacket packet = PacketOf(std::string("\x01\x02\x03\x04\xFE\xCA\x0D", 7));
    EXPECT_EQ(packet.ReadLong(), 0x04030201u);
    EXPECT_EQ(packet.m_nReadPos, 4);
    // Three bytes left: not a word.
    EXPECT_EQ(packet.ReadLong(), 0xFFFFFFFFu);
    EXPECT_EQ(packet.m_nReadPos, 8);
    EXPECT_EQ(packet.ReadString(), "");

    CPacket control = PacketOf("\xFE\xCA\x0D\x60");
    EXPECT_EQ(control.ReadLong(), 0x600DCAFEu);

    CPacket empty(false);
    EXPECT_EQ(empty.ReadLong(), 0xFFFFFFFFu);
    EXPECT_EQ(empty.m_nReadPos, 4);
    EXPECT_EQ(empty.ReadString(), "");
}

TEST(PacketBuffer, ReadsLines) {
    struct Case {
        std::string body;
        std::vector<std::string> lines;  // each ReadString, the last one past the end
        int endPosition;
    } cases[] = {
        {"AB\nCD", {"AB", "CD", ""}, 6},
        {std::string("A\0B", 3), {"A", "B", ""}, 4},
        {"\n\nX", {"", "", "X", ""}, 4},
        {"line\r\n", {"line\r", ""}, 6},
        {"", {""}, 0},
        {std::string("1 7 0\n\0", 7), {"1 7 0", "", ""}, 7},
    };
    for (const Case& c : cases) {
        CPacket packet = PacketOf(c.body);
        for (size_t i = 0; i < c.lines.size(); ++i) {
            EXPECT_EQ(packet.ReadString(), c.lines[i]) << "line " << i << " of " << c.body;
        }
        EXPECT_EQ(packet.m_nReadPos, c.endPosition) << c.body;
    }
}

TEST(PacketBuffer, SealedPacketIgnoresWritesAndReads) {
    CPacket packet = PacketOf("abcd\nef");
    packet.m_nReadPos = 0;
    packet.m_bEncrypted = true;
    std::vector<unsigned char> before = Bytes(packet);
    int capacity = packet.m_nCapacity;

    packet.WriteByte('x');
    packet.WriteData("yz", 2);
    packet.WriteString("line");
    EXPECT_EQ(Bytes(packet), before);
    EXPECT_EQ(packet.m_nCapacity, capacity);
    EXPECT_EQ(packet.ReadLong(), 0u);
    EXPECT_EQ(packet.ReadString(), "");
    EXPECT_EQ(packet.m_nReadPos, 0);

    packet.m_bEncrypted = false;
    EXPECT_EQ(packet.ReadString(), "abcd");
}

TEST(PacketBuffer, CopyIsDeep) {
    CPacket none(false);
    none.m_nReadPos = 3;
    CPacket noneCopy(none);
    EXPECT_EQ(noneCopy.m_pData, nullptr);
    EXPECT_EQ(noneCopy.m_nSize, 0);
    EXPECT_EQ(noneCopy.m_nCapacity, 0);
    EXPECT_EQ(noneCopy.m_nReadPos, 3);

    CPacket source = PacketOf("first\nsecond\n");
    EXPECT_EQ(source.ReadString(), "first");
    source.m_bEncrypted = true;
    CPacket copy(source);
    EXPECT_NE(copy.m_pData, source.m_pData);
    EXPECT_EQ(copy.m_nSize, source.m_nSize);
    EXPECT_EQ(copy.m_nCapacity, source.m_nCapacity);
    EXPECT_EQ(copy.m_nReadPos, 6);
    EXPECT_TRUE(copy.m_bEncrypted);
    EXPECT_EQ(std::vector<unsigned char>(copy.m_pData, copy.m_pData + copy.m_nCapacity),
              std::vector<unsigned char>(source.m_pData, source.m_pData + source.m_nCapacity));

    copy.m_bEncrypted = false;
    copy.WriteString("third");
    copy.m_pData[0] = 'F';
    EXPECT_EQ(Bytes(source), Bytes("first\nsecond\n"));
    EXPECT_EQ(copy.ReadString(), "second");
}

TEST(PacketBuffer, CompressionHeaderOnAndOff) {
    CPacket empty(false);
    empty.AddCompressionHeader(0);
    EXPECT_EQ(Bytes(empty), std::vector<unsigned char>{0x01});
    EXPECT_EQ(empty.m_nCapacity, 1);
    empty.RemoveCompressionHeader();
    EXPECT_EQ(empty.m_nSize, 0);
    EXPECT_EQ(empty.m_nCapacity, 1);
    // Nothing left to drop.
    empty.RemoveCompressionHeader();
    EXPECT_EQ(empty.m_nSize, 0);

    CPacket packet = PacketOf("0123456789");  // size 10, capacity 20
    packet.m_nReadPos = 2;
    packet.AddCompressionHeader(1);
    EXPECT_EQ(Bytes(packet), Bytes("\x02"
                                   "0123456789"));
    EXPECT_EQ(packet.m_nCapacity, 20);
    EXPECT_EQ(packet.m_nReadPos, 2);
    packet.RemoveCompressionHeader();
    EXPECT_EQ(Bytes(packet), Bytes("0123456789"));
    EXPECT_EQ(packet.m_nCapacity, 20);
    EXPECT_EQ(packet.m_nReadPos, 2);

    // Capacity one above the size: it still grows by one.
    CPacket tight(false);
    tight.Initialize(4);
    tight.WriteData("abc", 3);
    tight.AddCompressionHeader(0);
    EXPECT_EQ(tight.m_nSize, 4);
    EXPECT_EQ(tight.m_nCapacity, 5);
}
