/*
 * Keeps one message body in a single heap array and rebuilds it as it grows or as layers go on and
 * off. Growth, the compression header, zlib and AES each fill a fresh array and pass it to
 * ReplaceBuffer, which frees the old one and sets pointer, size and capacity together, so the old
 * body stays readable while the new one is made. Writes append through GetSpace, while reads move
 * m_nReadPos, which the layer steps leave alone. Layers must come off in the reverse of the order
 * they went on, since UnCompressData takes the first byte as its header.
 */
#include "Packet.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>
#include <zlib.h>

#include "MemoryTracker.h"

CPacket::CPacket(bool encrypted)
    : m_pData(nullptr), m_nSize(0), m_nCapacity(0), m_nReadPos(0), m_bEncrypted(encrypted) {}

CPacket::CPacket(const CPacket& other)
    : m_pData(nullptr),
      m_nSize(0),
      m_nCapacity(0),
      m_nReadPos(other.m_nReadPos),
      m_bEncrypted(other.m_bEncrypted) {
    // A source without a buffer leaves the copy at null, 0 and 0. Otherwise the whole capacity is
    // copied, so the copy has the same spare room.
    if (other.m_pData) {
        SET_ALLOCATION_OWNER();
        m_pData = new unsigned char[other.m_nCapacity]();
        if (other.m_nCapacity > 0) {
            std::memcpy(m_pData, other.m_pData, other.m_nCapacity);
        }
        m_nSize = other.m_nSize;
        m_nCapacity = other.m_nCapacity;
    }
}

CPacket::~CPacket() {
    ReplaceBuffer(nullptr, 0, 0);
}

// Takes ownership of `data`, which must come from new[] and differ from m_pData, as the old array
// is freed first.
void CPacket::ReplaceBuffer(unsigned char* data, int size, int capacity) {
    // Releasing null would not use up the owner label, which would then stay pending for a later
    // allocation.
    if (m_pData) {
        SET_ALLOCATION_OWNER();
        delete[] m_pData;
    }
    m_pData = data;
    m_nSize = size;
    m_nCapacity = capacity;
}

// Any buffer already present is released with its content. The sealed flag is kept, so writes to a
// sealed packet are still dropped.
void CPacket::Initialize(int capacity) {
    if (capacity < 1) {
        return;
    }
    SET_ALLOCATION_OWNER();
    unsigned char* data = new unsigned char[capacity]();
    ReplaceBuffer(data, 0, capacity);
    m_nReadPos = 0;
}

unsigned char* CPacket::GetSpace(int n) {
    // Subtracting from INT_MAX tests the new size without overflowing int.
    if (n < 0 || n > INT_MAX - m_nSize) {
        return nullptr;
    }
    // With size 10, capacity 10 and n 4, the new capacity is 18 and the size becomes 14, leaving 4
    // spare bytes. The cap at INT_MAX still suffices because of the test above.
    if (m_nSize + n > m_nCapacity) {
        // Grows by twice the request, not by a factor of the capacity.
        int64_t grown = static_cast<int64_t>(m_nCapacity) + 2 * static_cast<int64_t>(n);
        int capacity = grown > INT_MAX ? INT_MAX : static_cast<int>(grown);
        SET_ALLOCATION_OWNER();
        unsigned char* data = new unsigned char[capacity]();
        if (m_pData && m_nCapacity > 0) {
            std::memcpy(data, m_pData, m_nCapacity);
        }
        ReplaceBuffer(data, m_nSize, capacity);
    }
    unsigned char* space = m_pData + m_nSize;
    m_nSize += n;
    return space;
}

void CPacket::WriteByte(unsigned char value) {
    if (m_bEncrypted) {
        return;
    }
    unsigned char* space = GetSpace(1);
    if (space) {
        *space = value;
    }
}

void CPacket::WriteData(const void* data, int count) {
    if (m_bEncrypted || count <= 0) {
        return;
    }
    unsigned char* space = GetSpace(count);
    if (space) {
        std::memcpy(space, data, count);
    }
}

void CPacket::WriteString(const std::string& text) {
    if (m_bEncrypted) {
        return;
    }
    // Leaves room for the line feed, so that length + 1 stays within int.
    if (text.size() > static_cast<size_t>(INT_MAX - 1)) {
        return;
    }
    int length = static_cast<int>(text.size());
    unsigned char* space = GetSpace(length + 1);
    if (space) {
        std::memcpy(space, text.data(), length);
        space[length] = 0x0A;
    }
}

uint32_t CPacket::ReadLong() {
    if (m_bEncrypted) {
        return 0;
    }
    // With 10 bytes, position 6 still reads the last word, while 7 fails and moves to 11. A stored
    // 0xFFFFFFFF looks the same as a failed read, but only the failed one leaves the position
    // beyond m_nSize.
    if (m_nReadPos > m_nSize - 4) {
        m_nReadPos += 4;
        return 0xFFFFFFFFu;
    }
    const unsigned char* p = m_pData + m_nReadPos;
    m_nReadPos += 4;
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

std::string CPacket::ReadString() {
    if (m_bEncrypted || m_nReadPos >= m_nSize) {
        return "";
    }
    // A line feed inside a string given to WriteString ends the line here, so such a text comes
    // back as several lines.
    int start = m_nReadPos;
    int end = start;
    while (end < m_nSize && m_pData[end] != 0x0A && m_pData[end] != 0x00) {
        ++end;
    }
    // The terminator is consumed; at the end of the data the position goes one past it.
    m_nReadPos = end + 1;
    return std::string(reinterpret_cast<const char*>(m_pData + start), end - start);
}

void CPacket::AddCompressionHeader(unsigned char compressed) {
    int size = m_nSize + 1;
    // Capacity grows by one only when the new size would reach or pass it: 10 bytes in a capacity
    // of 10 become 11 in 11.
    int capacity = m_nCapacity > size ? m_nCapacity : m_nCapacity + 1;
    SET_ALLOCATION_OWNER();
    unsigned char* data = new unsigned char[capacity]();
    data[0] = static_cast<unsigned char>(compressed + 1);
    if (m_nSize > 0) {
        std::memcpy(data + 1, m_pData, m_nSize);
    }
    ReplaceBuffer(data, size, capacity);
}

void CPacket::RemoveCompressionHeader() {
    if (m_nSize <= 0) {
        return;
    }
    SET_ALLOCATION_OWNER();
    unsigned char* data = new unsigned char[m_nCapacity]();
    std::memcpy(data, m_pData + 1, m_nSize - 1);
    ReplaceBuffer(data, m_nSize - 1, m_nCapacity);
}

namespace {

void PrintCompressionLine(int size, unsigned long compressedSize) {
    // Standard output keeps a precision of 3 from the first compressed packet on.
    static std::once_flag precisionSet;
    std::call_once(precisionSet, [] { std::cout.precision(3); });

    // Formatted here, in the classic form, whatever the game set on std::cout or the locale.
    char ratio[32];
    // The caller sends at least 75 bytes, so `size` is not zero here. 200 bytes packed into 50
    // print as 25%.
    double percent = static_cast<double>(compressedSize) / size * 100.0;
    *std::to_chars(ratio, ratio + sizeof(ratio) - 1, percent, std::chars_format::general, 3).ptr =
        '\0';
    char line[128];
    int length =
        std::snprintf(line, sizeof(line), "Compressing fragments : %d <-> %lu ratio : %s%%\n", size,
                      compressedSize, ratio);
    std::cout.write(line, length).flush();
}

}  // namespace

bool CPacket::CompressData() {
    int size = m_nSize;
    // A body of 74 bytes becomes 75 with its header. An empty body also gets the byte, which lets
    // UnCompressData accept it.
    if (size < PACKET_COMPRESSION_THRESHOLD) {
        AddCompressionHeader(PACKET_STORED - 1);
        return true;
    }
    // The zlib stream is written behind its header byte, where AddCompressionHeader would put it.
    uLong bound = compressBound(static_cast<uLong>(size));
    if (bound > static_cast<uLong>(INT_MAX - 1)) {
        return false;
    }
    SET_ALLOCATION_OWNER();
    unsigned char* layer = new unsigned char[1 + bound]();
    // In: the room behind the header byte. Out: the length of the stream.
    uLongf compressedSize = bound;
    int result = compress2(layer + 1, &compressedSize, m_pData, static_cast<uLong>(size), 9);
    if (result != Z_OK) {
        // Only when memory runs out; the packet keeps its body.
        SET_ALLOCATION_OWNER();
        delete[] layer;
        return false;
    }
    PrintCompressionLine(size, compressedSize);
    layer[0] = PACKET_COMPRESSED;
    int layerSize = static_cast<int>(compressedSize) + 1;
    // The array is larger than the capacity recorded here, so the next append reallocates.
    ReplaceBuffer(layer, layerSize, layerSize);
    return true;
}

bool CPacket::UnCompressData() {
    if (m_nSize <= 0) {
        return false;
    }
    if (m_pData[0] == PACKET_STORED) {
        RemoveCompressionHeader();
        return true;
    }

    // The output grows as zlib produces it, from four times the message up to the bound.
    size_t capacity = std::min(4 * static_cast<size_t>(m_nCapacity), PACKET_MAX_UNCOMPRESSED_SIZE);
    SET_ALLOCATION_OWNER();
    // Left unfilled, since only the bytes zlib reports as written become the body.
    unsigned char* output = new unsigned char[capacity];
    bool complete = false;
    z_stream stream;
    std::memset(&stream, 0, sizeof(stream));
    stream.next_in = m_pData + 1;
    stream.avail_in = static_cast<uInt>(m_nSize - 1);
    if (inflateInit(&stream) == Z_OK) {
        stream.next_out = output;
        stream.avail_out = static_cast<uInt>(capacity);
        for (;;) {
            int result = inflate(&stream, Z_NO_FLUSH);
            if (result == Z_STREAM_END) {
                complete = true;
                break;
            }
            if (result != Z_OK) {
                break;  // corrupt, cut short, or asking for a dictionary
            }
            // Room left means zlib ran out of input. If the stream is cut short, the next call
            // makes no progress and returns Z_BUF_ERROR, which ends the loop.
            if (stream.avail_out > 0) {
                continue;
            }
            if (capacity == PACKET_MAX_UNCOMPRESSED_SIZE) {
                // Full at the bound: it fits only when the stream ends without another byte.
                unsigned char extra = 0;
                // The output may be complete while the stream's closing checksum is still unread,
                // so one more call is needed. An untouched spare byte proves that no data was
                // left.
                stream.next_out = &extra;
                stream.avail_out = 1;
                complete = inflate(&stream, Z_NO_FLUSH) == Z_STREAM_END && stream.avail_out == 1;
                break;
            }
            size_t grown = std::min(2 * capacity, PACKET_MAX_UNCOMPRESSED_SIZE);
            SET_ALLOCATION_OWNER();
            unsigned char* larger = new unsigned char[grown];
            // The output may move between calls because zlib keeps its own window of earlier
            // bytes.
            std::memcpy(larger, output, capacity);
            SET_ALLOCATION_OWNER();
            delete[] output;
            output = larger;
            stream.next_out = output + capacity;
            stream.avail_out = static_cast<uInt>(grown - capacity);
            capacity = grown;
        }
        inflateEnd(&stream);
    }

    if (!complete) {
        // Never hand on a cut-off text: the body becomes empty.
        SET_ALLOCATION_OWNER();
        delete[] output;
        ReplaceBuffer(nullptr, 0, 0);
        return false;
    }
    // inflateEnd leaves total_out in place, and the bound keeps it within int.
    int size = static_cast<int>(stream.total_out);
    ReplaceBuffer(output, size, size);
    return true;
}

bool CPacket::Encrypt(const unsigned char* key, const unsigned char* iv) {
    // PKCS #7 always adds 1 to 16 bytes: the ciphertext length is known beforehand.
    int64_t cipherSize = (static_cast<int64_t>(m_nSize) / 16 + 1) * 16;
    // 75 bytes give 80, and 16 give 32, because a full last block is followed by a whole block of
    // padding.
    if (cipherSize > INT_MAX) {
        return false;
    }
    int size = static_cast<int>(cipherSize);
    SET_ALLOCATION_OWNER();
    unsigned char* data = new unsigned char[size]();
    try {
        CryptoPP::AES::Encryption aes(key, 32);
        CryptoPP::CBC_Mode_ExternalCipher::Encryption cbc(aes, iv);
        SET_ALLOCATION_OWNER();
        CryptoPP::ArraySink* sink = new CryptoPP::ArraySink(data, size);
        // The filter owns the sink and deletes it, but the sink does not own `data`, which is why
        // the handler frees only the array.
        CryptoPP::StreamTransformationFilter filter(cbc, sink);
        if (m_nSize > 0) {
            filter.Put(m_pData, m_nSize);
        }
        // Writes the padded last block; without this call the ciphertext would be incomplete.
        filter.MessageEnd();
    } catch (const CryptoPP::Exception& e) {
        SET_ALLOCATION_OWNER();
        delete[] data;
        std::cout << e.what() << std::endl;
        return false;
    }
    ReplaceBuffer(data, size, size);
    m_bEncrypted = true;
    return true;
}

bool CPacket::Decrypt(const unsigned char* key, const unsigned char* iv) {
    // The plaintext is shorter than the ciphertext by its padding.
    SET_ALLOCATION_OWNER();
    unsigned char* data = new unsigned char[m_nSize > 0 ? m_nSize : 1]();
    int size = 0;
    try {
        CryptoPP::AES::Decryption aes(key, 32);
        CryptoPP::CBC_Mode_ExternalCipher::Decryption cbc(aes, iv);
        SET_ALLOCATION_OWNER();
        CryptoPP::ArraySink* sink = new CryptoPP::ArraySink(data, m_nSize > 0 ? m_nSize : 0);
        CryptoPP::StreamTransformationFilter filter(cbc, sink);
        if (m_nSize > 0) {
            filter.Put(m_pData, m_nSize);
        }
        // The last block is held back until here, where its padding is checked and removed; bad
        // padding throws.
        filter.MessageEnd();
        // Must be read while the filter lives, since the filter deletes the sink. 80 bytes with 5
        // of padding give 75.
        size = static_cast<int>(sink->TotalPutLength());
    } catch (...) {
        // The packet stays as it was; the caller handles the cryptography error.
        SET_ALLOCATION_OWNER();
        delete[] data;
        throw;
    }
    ReplaceBuffer(data, size, size);
    m_bEncrypted = false;
    return true;
}
