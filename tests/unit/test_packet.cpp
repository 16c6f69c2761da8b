/*
 * Tests CPacket as a byte buffer and as a carrier of compressed bodies, and replaces the global
 * allocation operators so that one test can bound the memory a decompression asks for. The buffer
 * tests drive writes, reads, growth, copying and the sealed flag, and look straight at the
 * packet's public fields. The compression tests build a packet from a string, run CompressData or
 * UnCompressData and compare the result with what zlib makes of the same bytes. The tracking state
 * is shared by the whole program, so it is reset and switched on just around the call under test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include <zlib.h>

#include "Packet.h"

// Every allocation of this test program passes here, so that a test can see the largest block
// that the code under test asked for.
namespace {
// Off by default, so allocations by gtest and by the other tests leave no mark on the maximum.
std::atomic<bool> g_trackAllocations{false};
// Allocate only raises this value, so a test has to set it to 0 before each measurement or an
// earlier, larger request would still stand.
std::atomic<size_t> g_largestAllocation{0};

// Must not allocate through new itself, or it would recurse without end.
void* Allocate(size_t size) {
    if (g_trackAllocations) {
        size_t largest = g_largestAllocation;
        // A failed exchange reloads largest with the current maximum, so the loop ends once this
        // size is stored or another thread has stored one at least as large. With a maximum of
        // 100, a request for 60 leaves at once and one for 300 replaces it.
        while (size > largest && !g_largestAllocation.compare_exchange_weak(largest, size)) {
        }
    }
    // malloc(0) may return null, which would look like exhausted memory here; asking for 1 byte
    // gives a zero-size new the non-null block the language requires.
    if (void* block = std::malloc(size ? size : 1)) {
        return block;
    }
    throw std::bad_alloc();
}
}  // namespace

// Replacement operators have to stand in the global namespace, which is why the unnamed one is
// closed first.
void* operator new(size_t size) {
    return Allocate(size);
}
void* operator new[](size_t size) {
    return Allocate(size);
}
// Blocks come from malloc, so each form of delete has to return them with free.
void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete[](void* block) noexcept {
    std::free(block);
}
// Compilers may call the sized forms from C++14 on; free does not need the size.
void operator delete(void* block, size_t) noexcept {
    std::free(block);
}
void operator delete[](void* block, size_t) noexcept {
    std::free(block);
}

namespace {

// Copies the m_nSize bytes in use and leaves out spare capacity. A packet without a buffer gives
// an empty vector.
std::vector<unsigned char> Bytes(const CPacket& packet) {
    return std::vector<unsigned char>(packet.m_pData, packet.m_pData + packet.m_nSize);
}

// Takes the length from the string, so NUL bytes inside the text are kept.
std::vector<unsigned char> Bytes(const std::string& text) {
    return std::vector<unsigned char>(text.begin(), text.end());
}

// The packet starts unsealed because a sealed one ignores writes. It is left with spare capacity:
// a body of 10 bytes gives size 10 and capacity 20.
CPacket PacketOf(const std::string& body) {
    CPacket packet(false);
    packet.WriteData(body.data(), static_cast<int>(body.size()));
    return packet;
}

// The explicit length keeps NUL bytes, which compressed streams may contain.
std::string Body(const CPacket& packet) {
    return std::string(reinterpret_cast<const char*>(packet.m_pData), packet.m_nSize);
}

// The answer line of a statistics list with `count` achievements: type, id, kind, then
// "name,description,achieved,type,maximum;" for each.
std::string AchievementList(int count) {
    std::string line = "1 40331234 3 ";
    for (int i = 0; i < count; ++i) {
        char record[96];
        // Record 0 reads "ACH_WIN_0,Win 1 matches,1,1,100;" and record 1 has 0 in the achieved
        // field, since every third one is achieved. The longest record of a 200-entry list has 36
        // characters, well within the 96.
        std::snprintf(record, sizeof(record), "ACH_WIN_%d,Win %d matches,%d,1,%d;", i, i + 1,
                      i % 3 == 0, 100 + i);
        line += record;
    }
    return line + "\n";
}

std::string ZlibCompress(const std::string& body, int level) {
    // compressBound gives the worst case for this input size, so compress2 cannot run out of room
    // even when the data grows.
    uLongf length = compressBound(body.size());
    std::string out(length, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(&out[0]), &length,
                        reinterpret_cast<const Bytef*>(body.data()), body.size(), level),
              Z_OK);
    // compress2 has replaced length by the bytes really written; the unused rest must go before
    // streams are compared.
    out.resize(length);
    return out;
}

// Plain zlib reading the stream, told the length of the original.
bool ZlibUncompress(const std::string& stream, size_t length, std::string* body) {
    body->assign(length, '\0');
    uLongf produced = length;
    int result = uncompress(reinterpret_cast<Bytef*>(&(*body)[0]), &produced,
                            reinterpret_cast<const Bytef*>(stream.data()), stream.size());
    // A stream longer than length already fails in uncompress, but a shorter one returns Z_OK, so
    // the produced count is checked as well.
    return result == Z_OK && produced == length;
}

// A zlib stream of `count` zero bytes, made without holding them all at once.
std::string ZlibZeros(size_t count) {
    z_stream stream{};
    EXPECT_EQ(deflateInit(&stream, 9), Z_OK);
    std::vector<unsigned char> zeros(1 << 20, 0);
    std::vector<unsigned char> chunk(1 << 16);
    std::string out;
    size_t left = count;
    int flush = Z_NO_FLUSH;
    while (flush != Z_FINISH) {
        size_t piece = std::min(left, zeros.size());
        left -= piece;
        // The last piece has to carry Z_FINISH, or the stream would lack its final block and
        // checksum. A count of 0 still makes one pass and gives a valid empty stream.
        flush = left > 0 ? Z_NO_FLUSH : Z_FINISH;
        stream.next_in = zeros.data();
        stream.avail_in = static_cast<uInt>(piece);
        // A full output chunk means deflate may hold more, so it is called again until it leaves
        // room in the chunk.
        do {
            stream.next_out = chunk.data();
            stream.avail_out = static_cast<uInt>(chunk.size());
            deflate(&stream, flush);
            out.append(reinterpret_cast<const char*>(chunk.data()),
                       chunk.size() - stream.avail_out);
        } while (stream.avail_out == 0);
    }
    deflateEnd(&stream);
    return out;
}

// A body of `size` bytes that compress2 at level 9 turns into exactly `compressedSize` bytes:
// a run of one letter, then pseudo-random bytes; the length of the run is searched.
std::string BodyCompressingTo(int size, int compressedSize) {
    // A longer run compresses better, so growing it from 0 sweeps the compressed size downwards,
    // though not through each value. When one seed skips the wanted size, the next gives different
    // bytes and another sweep.
    for (unsigned seed = 1; seed < 64; ++seed) {
        for (int run = 0; run <= size; ++run) {
            std::string body(run, 'a');
            unsigned state = seed;
            while (static_cast<int>(body.size()) < size) {
                state = state * 1103515245u + 12345u;
                // The low bits of this generator repeat quickly, so the byte is taken from bit 16
                // upwards.
                body += static_cast<char>(state >> 16);
            }
            if (static_cast<int>(ZlibCompress(body, 9).size()) == compressedSize) {
                return body;
            }
        }
    }
    // Marks the test as failed but lets it go on, so a body of the right length is still returned.
    ADD_FAILURE() << "no body of " << size << " bytes compresses to " << compressedSize;
    return std::string(size, 'a');
}

std::string CompressionLine(size_t size, size_t compressedSize) {
    char line[128];
    // %.3g formats as a stream with precision 3 does: 80 of 120 bytes gives 66.7 and 120 of 120
    // gives 100, without trailing zeros.
    std::snprintf(line, sizeof(line), "Compressing fragments : %zu <-> %zu ratio : %.3g%%\n", size,
                  compressedSize, static_cast<double>(compressedSize) / size * 100.0);
    return line;
}

// Compresses the packet and returns what it printed.
std::string CompressPrinting(CPacket* packet, bool* result) {
    // gtest allows one capture at a time, so it has to be closed by GetCapturedStdout before the
    // next call.
    testing::internal::CaptureStdout();
    *result = packet->CompressData();
    return testing::internal::GetCapturedStdout();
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

    // A capacity of 0 leaves the packet without a buffer instead of allocating an empty one.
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
    // Five characters plus the newline that WriteString appends.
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
    // 25 bytes do not fit in 20, so the capacity rises by twice the 15 requested: 20 + 30 = 50.
    EXPECT_EQ(packet.m_nCapacity, 50);
    EXPECT_EQ(Bytes(packet), Bytes(ten + fifteen));
    // Spare bytes after growth are zero, not leftovers of the heap.
    for (int i = packet.m_nSize; i < packet.m_nCapacity; ++i) {
        EXPECT_EQ(packet.m_pData[i], 0) << "at " << i;
    }
    // GetSpace reserves at the write end.
    unsigned char* space = packet.GetSpace(5);
    EXPECT_EQ(space, packet.m_pData + 25);
    EXPECT_EQ(packet.m_nSize, 30);
    // A negative count is refused with null and the write end stays where it was.
    EXPECT_EQ(packet.GetSpace(-1), nullptr);
    EXPECT_EQ(packet.m_nSize, 30);
}

TEST(PacketBuffer, WritesBytesDataAndLines) {
    CPacket packet(false);
    // An empty string still writes its newline, which is the first of the 15 bytes expected below.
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
    // The position moves by 4 even when the read fails, from 4 to 8 in a body of 7 bytes, so the
    // reads that follow also find themselves past the end.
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
        // A last line without terminator counts one as if it were there: "AB\nCD" has 5 bytes and
        // ends at 6. A read that starts at or past the end does not move, so "line\r\n" stays at
        // 6. NUL ends a line as newline does, while a carriage return is kept in the text.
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
    // Setting the flag alone seals the packet; the bytes stay plain, so changes to them would
    // show.
    packet.m_bEncrypted = true;
    std::vector<unsigned char> before = Bytes(packet);
    int capacity = packet.m_nCapacity;

    packet.WriteByte('x');
    packet.WriteData("yz", 2);
    packet.WriteString("line");
    EXPECT_EQ(Bytes(packet), before);
    EXPECT_EQ(packet.m_nCapacity, capacity);
    // A sealed packet answers 0, unlike the 0xFFFFFFFF of a read past the end.
    EXPECT_EQ(packet.ReadLong(), 0u);
    EXPECT_EQ(packet.ReadString(), "");
    EXPECT_EQ(packet.m_nReadPos, 0);

    packet.m_bEncrypted = false;
    // The refused reads left the position at 0, so the first line is still there after unsealing.
    EXPECT_EQ(packet.ReadString(), "abcd");
}

TEST(PacketBuffer, CopyIsDeep) {
    CPacket none(false);
    // The read position is copied even when there is no buffer to copy.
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
    // Compares up to the capacity, so the spare bytes behind the body are covered too.
    EXPECT_EQ(std::vector<unsigned char>(copy.m_pData, copy.m_pData + copy.m_nCapacity),
              std::vector<unsigned char>(source.m_pData, source.m_pData + source.m_nCapacity));

    copy.m_bEncrypted = false;
    // The line fits in the copied capacity and is written in place, so a buffer shared with the
    // source would be altered here and by the next assignment.
    copy.WriteString("third");
    copy.m_pData[0] = 'F';
    EXPECT_EQ(Bytes(source), Bytes("first\nsecond\n"));
    EXPECT_EQ(copy.ReadString(), "second");
}

TEST(PacketBuffer, CompressionHeaderOnAndOff) {
    CPacket empty(false);
    empty.AddCompressionHeader(0);
    // Argument 0 puts 0x01 in front and argument 1, further down, puts 0x02.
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
    // The literal is split because a hex escape would otherwise swallow the digits after it.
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
    // Three bytes and the header would fit in 4, yet the capacity becomes 5.
    EXPECT_EQ(tight.m_nCapacity, 5);
}

TEST(PacketCompression, ShortBodiesAreStoredWithoutAnyOutput) {
    // 74 is the longest body that is stored; 75 is the first that goes to zlib.
    for (int size : {0, 1, 74}) {
        std::string body(size, 'q');
        CPacket packet = PacketOf(body);
        bool result = false;
        EXPECT_EQ(CompressPrinting(&packet, &result), "") << size;
        EXPECT_TRUE(result);
        EXPECT_EQ(Body(packet), "\x01" + body);

        EXPECT_TRUE(packet.UnCompressData());
        EXPECT_EQ(Body(packet), body);
    }
}

TEST(PacketCompression, LongBodiesBecomeAZlibStreamReadByPlainZlib) {
    const std::string bodies[] = {
        std::string(75, 'q'),
        BodyCompressingTo(300, 311),  // grows: still sent compressed
        AchievementList(20),
        AchievementList(200),
    };
    for (const std::string& body : bodies) {
        CPacket packet = PacketOf(body);
        // A position other than 0 shows that compressing leaves it alone.
        packet.m_nReadPos = 3;
        bool result = false;
        std::string printed = CompressPrinting(&packet, &result);
        EXPECT_TRUE(result);
        // Guards the header access and the substr(1) below.
        ASSERT_GE(packet.m_nSize, 2);
        EXPECT_EQ(packet.m_pData[0], 0x02);
        // The compressed layer gets a buffer of exact size, without the spare room that writes
        // leave.
        EXPECT_EQ(packet.m_nCapacity, packet.m_nSize);
        EXPECT_EQ(packet.m_nReadPos, 3);
        std::string stream = Body(packet).substr(1);
        // Equality with compress2 at level 9 pins the level and the stream format, not just that
        // it can be unpacked.
        EXPECT_EQ(stream, ZlibCompress(body, 9));
        std::string plain;
        EXPECT_TRUE(ZlibUncompress(stream, body.size(), &plain));
        EXPECT_EQ(plain, body);
        EXPECT_EQ(printed, CompressionLine(body.size(), stream.size()));
    }
}

TEST(PacketCompression, ProgressLineShowsThreeSignificantDigits) {
    struct Case {
        int size;
        int compressedSize;
        std::string line;
    } cases[] = {
        {120, 80, "Compressing fragments : 120 <-> 80 ratio : 66.7%\n"},
        {120, 120, "Compressing fragments : 120 <-> 120 ratio : 100%\n"},
        {75, 83, "Compressing fragments : 75 <-> 83 ratio : 111%\n"},
    };
    for (const Case& c : cases) {
        CPacket packet = PacketOf(BodyCompressingTo(c.size, c.compressedSize));
        bool result = false;
        EXPECT_EQ(CompressPrinting(&packet, &result), c.line);
    }
    // The precision stays set on standard output.
    EXPECT_EQ(std::cout.precision(), 3);
}

TEST(PacketCompression, UnCompressReadsEveryHeaderButOneAsZlib) {
    const std::string body = AchievementList(10);
    for (int level : {1, 9}) {
        // 0x01, the stored form, is the one header left out of this list.
        for (unsigned char header : {0x02, 0x00, 0x03, 0xFF}) {
            CPacket packet =
                PacketOf(std::string(1, static_cast<char>(header)) + ZlibCompress(body, level));
            packet.m_nReadPos = 0;
            EXPECT_TRUE(packet.UnCompressData()) << int(header);
            EXPECT_EQ(Body(packet), body);
            EXPECT_EQ(packet.m_nCapacity, packet.m_nSize);
            // ReadString drops the newline that closes the list.
            EXPECT_EQ(packet.ReadString(), body.substr(0, body.size() - 1));
        }
    }

    CPacket empty(false);
    EXPECT_FALSE(empty.UnCompressData());
    EXPECT_EQ(empty.m_pData, nullptr);
    CPacket initialized(false);
    initialized.Initialize(32);
    EXPECT_FALSE(initialized.UnCompressData());
    // With no header byte to read the call fails and leaves the allocated buffer as it was.
    EXPECT_EQ(initialized.m_nCapacity, 32);
}

TEST(PacketCompression, StatisticsListFarAboveFourToOneRoundTrips) {
    const std::string body = AchievementList(200);
    ASSERT_GT(body.size(), 6500u);
    CPacket packet = PacketOf(body);
    bool result = false;
    CompressPrinting(&packet, &result);
    ASSERT_TRUE(result);
    // More than four times the message: a limit of that size would cut the list.
    EXPECT_GT(body.size(), 4u * packet.m_nSize);

    EXPECT_TRUE(packet.UnCompressData());
    EXPECT_EQ(Body(packet), body);
    packet.m_nReadPos = 0;
    EXPECT_EQ(packet.ReadString() + "\n", body);
}

TEST(PacketCompression, CorruptOrCutStreamsGiveAnEmptyBody) {
    const std::string stream = ZlibCompress(AchievementList(50), 9);
    std::string flipped = stream;
    flipped[flipped.size() / 2] ^= 0x20;
    std::string badChecksum = stream;
    // The last byte belongs to the checksum of the zlib stream, so the body decodes in full and
    // must still be rejected.
    badChecksum[badChecksum.size() - 1] ^= 0x01;
    const std::string layers[] = {
        "\x02",
        "\x03not a zlib stream at all",
        "\x02" + stream.substr(0, stream.size() / 2),
        "\x02" + stream.substr(0, stream.size() - 1),
        "\x02" + flipped,
        "\x02" + badChecksum,
    };
    for (const std::string& layer : layers) {
        CPacket packet = PacketOf(layer);
        EXPECT_FALSE(packet.UnCompressData()) << layer.size();
        EXPECT_EQ(packet.m_nSize, 0);
        // Reading from the start shows that the body is empty, not merely that the position lies
        // past its end.
        packet.m_nReadPos = 0;
        EXPECT_EQ(packet.ReadString(), "");
    }
}

TEST(PacketCompression, BodiesBeyondTheBoundFailWithoutAllocatingPastIt) {
    const size_t bound = PACKET_MAX_UNCOMPRESSED_SIZE;
    {
        // A body of exactly the bound is still accepted; one byte more, below, is not.
        CPacket packet = PacketOf("\x02" + ZlibZeros(bound));
        EXPECT_TRUE(packet.UnCompressData());
        EXPECT_EQ(static_cast<size_t>(packet.m_nSize), bound);
    }
    for (size_t size : {bound + 1, 2 * bound}) {
        CPacket packet = PacketOf("\x02" + ZlibZeros(size));
        g_largestAllocation = 0;
        // Tracking covers the one call only, as building the input and gtest's own messages
        // allocate too. It sees what goes through operator new; memory that zlib takes with malloc
        // is not counted.
        g_trackAllocations = true;
        bool result = packet.UnCompressData();
        g_trackAllocations = false;
        EXPECT_FALSE(result) << size;
        EXPECT_EQ(packet.m_nSize, 0);
        EXPECT_LE(g_largestAllocation.load(), bound);
    }
}
