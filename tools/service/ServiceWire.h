// Wire layers of the local service, built on OpenSSL's libcrypto and zlib alone: the byte
// shift, the control words, AES-256-CBC, the compression header and the RSA handshake key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace halvaron_service {

using Bytes = std::vector<unsigned char>;

// Shift offset of data messages and of the session blocks inside the full handshake.
constexpr unsigned char kShiftOffset = 0x37;
// Server control words, sent as four little-endian bytes, unshifted and unencrypted.
constexpr uint32_t kReplyAccepted = 0x600DCAFEu;
constexpr uint32_t kReplyRefused = 0x0DEFACEDu;
// Bodies of this many bytes or more get a zlib payload (header byte 0x02).
constexpr size_t kCompressFrom = 75;
// Largest body a received zlib payload may decompress to.
constexpr size_t kMaxBodySize = 16u * 1024u * 1024u;

// Sender side of the shift (subtract); the receiver adds it back.
void ShiftOut(Bytes& bytes);
void ShiftIn(Bytes& bytes);
Bytes ControlWord(uint32_t word);

// AES-256-CBC with PKCS #7 padding; the IV is the first 16 bytes of the 32-byte block.
Bytes AesEncrypt(const unsigned char key[32], const unsigned char iv[32], const Bytes& plain);
// Decrypts every whole block without removing padding (for finding message boundaries).
Bytes AesDecryptBlocks(const unsigned char key[32], const unsigned char iv[32],
                       const Bytes& cipher);

// Compression layer: header byte 0x01 and the body, or 0x02 and the body at zlib level 9.
Bytes Compress(const Bytes& body);
// Takes the layer off: 0x01 stored, any other header value zlib. False for an empty layer,
// a corrupt stream or a body beyond kMaxBodySize.
bool Uncompress(const Bytes& layer, Bytes& body);

// Builds a whole outgoing data message: compression, encryption, shift.
Bytes SealMessage(const unsigned char key[32], const unsigned char iv[32], const std::string& body);

// One message found at the start of a received (unshifted) byte stream.
struct OpenedMessage {
    size_t wireSize = 0;       // bytes of the stream it took
    unsigned char header = 0;  // compression header byte
    std::string body;          // plain body
};

// Looks for the shortest run of whole blocks at the start of `cipher` that decrypts with valid
// padding and whose compression layer comes off; several messages may stand back to back.
bool OpenFirstMessage(const unsigned char key[32], const unsigned char iv[32], const Bytes& cipher,
                      OpenedMessage& out);

// The service's RSA key pair (RSAES-OAEP with SHA-1 and MGF1-SHA1, empty label).
class RsaKey {
public:
    RsaKey();
    ~RsaKey();
    RsaKey(const RsaKey&) = delete;
    RsaKey& operator=(const RsaKey&) = delete;

    bool LoadPem(const std::string& pem, std::string* error);
    bool Generate(int bits, std::string* error);
    bool Valid() const { return m_key != nullptr; }
    // Upper-case hex of the DER X.509 SubjectPublicKeyInfo.
    std::string PublicKeyHex() const;
    // Length of the hex text a handshake carries (two digits per modulus byte).
    size_t HandshakeHexLength() const;
    // Decodes the hex text and decrypts it; false when either step fails.
    bool DecryptHex(const std::string& hex, std::string& plain) const;

private:
    void* m_key = nullptr;  // EVP_PKEY
};

std::string ToHex(const unsigned char* data, size_t size);
bool FromHex(const std::string& hex, Bytes& out);

}  // namespace halvaron_service
