// CPacket: the byte buffer in which every message to and from the service is built, transformed
// and read. It grows at its write end, keeps a separate read position, writes and reads text
// lines and little-endian words, and puts the compression and encryption layers on and off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Largest body that UnCompressData produces; a zlib body that would decompress to more is
// refused, so a hostile stream cannot make the library allocate without limit.
const size_t PACKET_MAX_UNCOMPRESSED_SIZE = 64u * 1024u * 1024u;

// Bodies shorter than this are sent stored, longer ones as a zlib stream.
const int PACKET_COMPRESSION_THRESHOLD = 75;

// First byte of the compression layer.
enum EPacketCompression {
    PACKET_STORED = 0x01,      // the body unchanged
    PACKET_COMPRESSED = 0x02,  // the body as a zlib stream (any value but 0x01 is read so)
};

class CPacket {
public:
    explicit CPacket(bool encrypted = false);
    // Deep copy: the copy owns a buffer of the source's capacity.
    CPacket(const CPacket& other);
    CPacket& operator=(const CPacket&) = delete;
    virtual ~CPacket();

    // Allocates `capacity` zero bytes for a packet that has no buffer yet; < 1 does nothing.
    void Initialize(int capacity);
    // Reserves `n` bytes at the write end and returns the first of them; the size grows by n.
    // Grows the buffer by 2 * n when it is too small. Valid until the buffer is next replaced.
    // Null (and nothing reserved) for a negative n or a size beyond the range of int.
    unsigned char* GetSpace(int n);

    // Writes do nothing while the packet is sealed (m_bEncrypted).
    void WriteByte(unsigned char value);
    void WriteData(const void* data, int count);
    // The string's bytes and a line feed.
    void WriteString(const std::string& text);

    // Four bytes, little-endian. Past the end: 0xFFFFFFFF, and the position still moves by 4.
    // Sealed: 0 and no move.
    uint32_t ReadLong();
    // The next line, ended by 0x0A, 0x00 or the end of the data (not part of the result).
    // "" when sealed or when no byte is left.
    std::string ReadString();

    // Puts the byte `compressed` + 1 in front of the body.
    void AddCompressionHeader(unsigned char compressed);
    // Drops the first byte of the body; nothing on an empty body.
    void RemoveCompressionHeader();

    // Compression layer: bodies of 75 bytes or more become a zlib stream (level 9) behind 0x02
    // and print a progress line; shorter ones stay as they are behind 0x01.
    bool CompressData();
    // Takes the compression layer off. False for an empty packet (unchanged), and for a zlib
    // body that is corrupt or would decompress to more than PACKET_MAX_UNCOMPRESSED_SIZE
    // bytes: the body is then empty, never a cut-off part of the text.
    bool UnCompressData();

    // AES-256-CBC with PKCS #7 padding under the 32 bytes at `key` and the first 16 bytes at
    // `iv`. Encrypt seals the packet; on a cryptography error it prints the error's text and
    // returns false with the packet unchanged.
    bool Encrypt(const unsigned char* key, const unsigned char* iv);
    // Unseals the packet. A ciphertext that does not decrypt throws CryptoPP::Exception (for
    // example CryptoPP::InvalidCiphertext) and leaves the packet unchanged.
    bool Decrypt(const unsigned char* key, const unsigned char* iv);

    // Open to the connection layer, which reads the body directly and resets m_nReadPos.
    unsigned char* m_pData;  // owned; null until the first allocation
    int m_nSize;             // bytes in use, also the write position
    int m_nCapacity;         // bytes allocated (the buffer holds at least this many)
    int m_nReadPos;          // read position from the start; may pass m_nSize after reads
    bool m_bEncrypted;       // the body is ciphertext: writes dropped, reads give 0 or ""

private:
    // Replaces the buffer with `data` (of at least `capacity` bytes), releasing the old one.
    void ReplaceBuffer(unsigned char* data, int size, int capacity);
};
