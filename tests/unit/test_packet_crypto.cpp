/*
 * Tests the encryption layer of CPacket and its combination with the compression layer. Encrypt is
 * checked against a published AES example and against OpenSSL, and Decrypt is fed ciphertext made
 * by OpenSSL, so an error shared by both CPacket methods cannot hide in a round trip. The last
 * test follows a body along the whole path: compress, encrypt, then decrypt and uncompress in
 * reverse order. Fixed pseudo-random keys and bodies make each run the same.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <cryptopp/cryptlib.h>
#include <openssl/evp.h>
#include <zlib.h>

#include "Packet.h"

namespace {

typedef std::vector<unsigned char> Bytes;

// Two digits make one byte, so "603d" gives 0x60 and 0x3d. A single digit left at the end is
// ignored, and std::stoi throws on a pair that starts with no hex digit.
Bytes FromHex(const std::string& hex) {
    Bytes bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

Bytes BytesOf(const CPacket& packet) {
    return Bytes(packet.m_pData, packet.m_pData + packet.m_nSize);
}

// The body must be written while the packet is unsealed; tests that need the sealed flag set it
// afterwards.
CPacket PacketOf(const Bytes& body) {
    CPacket packet(false);
    packet.WriteData(body.data(), static_cast<int>(body.size()));
    return packet;
}

// The same size and seed give the same bytes, so failures can be repeated. A longer pattern starts
// with the shorter one of the same seed.
Bytes Pattern(size_t size, unsigned seed) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        seed = seed * 1103515245u + 12345u;
        bytes[i] = static_cast<unsigned char>(seed >> 16);
    }
    return bytes;
}

// AES-256-CBC with PKCS #7 padding by OpenSSL.
Bytes OpenSslCipher(bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& in) {
    // The deleter frees the context on each way out of the function.
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> context(EVP_CIPHER_CTX_new(),
                                                                       EVP_CIPHER_CTX_free);
    // Padding adds at most one block of 16 bytes, so 32 extra bytes are enough for both output
    // calls.
    Bytes out(in.size() + 32);
    int length = 0;
    int last = 0;
    // The && chain stops at the first failure, so no later call works on a context that was not
    // set up. The final call writes behind the length bytes already produced and adds or checks
    // the padding.
    bool ok = EVP_CipherInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data(),
                                encrypt ? 1 : 0) == 1 &&
              EVP_CipherUpdate(context.get(), out.data(), &length, in.data(),
                               static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(context.get(), out.data() + length, &last) == 1;
    EXPECT_TRUE(ok);
    // A failure gives an empty result, which is also the plaintext of an empty body; the
    // expectation above tells them apart.
    out.resize(ok ? length + last : 0);
    return out;
}

// gtest builds a new fixture for each test, and the fixed seeds give each the same key and IV.
class PacketCrypto : public testing::Test {
protected:
    // A session IV block is 32 bytes, of which the first 16 are used.
    const Bytes m_key = Pattern(32, 7);
    const Bytes m_iv = Pattern(32, 11);
    // Has to stay declared after m_iv, since members are initialised in the order of declaration.
    // OpenSSL takes just these 16 bytes, so equal ciphertext shows that CPacket does not use the
    // second half.
    const Bytes m_firstHalfOfIv = Bytes(m_iv.begin(), m_iv.begin() + 16);
};

}  // namespace

TEST_F(PacketCrypto, MatchesThePublishedVector) {
    // AES-256 in CBC mode, the four blocks of the published example; PKCS #7 then adds a
    // block of sixteen padding bytes.
    const Bytes key = FromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    Bytes iv = FromHex("000102030405060708090a0b0c0d0e0f");
    // Fills the half that must not matter with a value foreign to the example.
    iv.resize(32, 0xEE);
    const Bytes plain = FromHex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
        "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const Bytes cipher = FromHex(
        "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
        "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");
    CPacket packet = PacketOf(plain);
    ASSERT_TRUE(packet.Encrypt(key.data(), iv.data()));
    // 64 bytes fill four blocks exactly, and the padding block brings them to 80.
    ASSERT_EQ(packet.m_nSize, 80);
    EXPECT_EQ(Bytes(packet.m_pData, packet.m_pData + 64), cipher);
    EXPECT_TRUE(packet.Decrypt(key.data(), iv.data()));
    EXPECT_EQ(BytesOf(packet), plain);
}

TEST_F(PacketCrypto, EncryptsAsOpenSslDoes) {
    // The sizes lie on both sides of the block limits, where padding changes the length most
    // abruptly.
    for (size_t size : {0, 1, 15, 16, 17, 31, 32, 1000}) {
        const Bytes plain = Pattern(size, static_cast<unsigned>(size) + 1);
        CPacket packet = PacketOf(plain);
        packet.m_nReadPos = 0;
        ASSERT_TRUE(packet.Encrypt(m_key.data(), m_iv.data()));
        EXPECT_TRUE(packet.m_bEncrypted);
        // Padding is added even to full blocks: 0 and 15 give 16, 16 and 31 give 32, 32 gives 48,
        // and 1000 gives 1008.
        EXPECT_EQ(packet.m_nSize, static_cast<int>(16 * (size / 16 + 1))) << size;
        EXPECT_EQ(packet.m_nCapacity, packet.m_nSize);
        EXPECT_EQ(packet.m_nReadPos, 0);
        const Bytes cipher = BytesOf(packet);
        EXPECT_EQ(cipher, OpenSslCipher(true, m_key, m_firstHalfOfIv, plain)) << size;

        // Sealed until decrypted.
        packet.WriteString("dropped");
        EXPECT_EQ(packet.ReadString(), "");
        // The write was dropped without touching the ciphertext, which would no longer decrypt
        // with stray bytes behind it.
        EXPECT_EQ(BytesOf(packet), cipher);

        ASSERT_TRUE(packet.Decrypt(m_key.data(), m_iv.data()));
        EXPECT_FALSE(packet.m_bEncrypted);
        EXPECT_EQ(BytesOf(packet), plain) << size;
        EXPECT_EQ(packet.m_nCapacity, packet.m_nSize);
    }
}

TEST_F(PacketCrypto, DecryptsWhatOpenSslEncrypted) {
    for (size_t size : {0, 5, 16, 700}) {
        const Bytes plain = Pattern(size, 3);
        CPacket packet = PacketOf(OpenSslCipher(true, m_key, m_firstHalfOfIv, plain));
        // Marks the packet as Encrypt would leave it, so that the cleared flag below is the work
        // of Decrypt.
        packet.m_bEncrypted = true;
        EXPECT_TRUE(packet.Decrypt(m_key.data(), m_iv.data()));
        EXPECT_FALSE(packet.m_bEncrypted);
        EXPECT_EQ(BytesOf(packet), plain) << size;
    }
}

TEST_F(PacketCrypto, CiphertextThatDoesNotDecryptThrowsAndChangesNothing) {
    Bytes badPadding = OpenSslCipher(true, m_key, m_firstHalfOfIv, Pattern(20, 5));
    // 20 bytes are padded to two blocks; changing the last ciphertext byte garbles the whole
    // second block, padding included.
    badPadding.back() ^= 0x55;
    const Bytes ciphertexts[] = {
        Pattern(15, 1),
        Pattern(17, 1),
        badPadding,
    };
    for (const Bytes& cipher : ciphertexts) {
        CPacket packet = PacketOf(cipher);
        packet.m_bEncrypted = true;
        const int capacity = packet.m_nCapacity;
        EXPECT_THROW(packet.Decrypt(m_key.data(), m_iv.data()), CryptoPP::InvalidCiphertext)
            << cipher.size();
        EXPECT_EQ(BytesOf(packet), cipher);
        EXPECT_EQ(packet.m_nCapacity, capacity);
        // The packet stays sealed after the exception, so the ciphertext cannot be read as text.
        EXPECT_TRUE(packet.m_bEncrypted);
    }
    // Neither does a packet without a byte.
    CPacket empty(false);
    // Only the common base class of the library's exceptions is expected here.
    EXPECT_THROW(empty.Decrypt(m_key.data(), m_iv.data()), CryptoPP::Exception);
    EXPECT_EQ(empty.m_pData, nullptr);
}

TEST_F(PacketCrypto, BothLayersOnTheWire) {
    struct Case {
        std::string body;
        // The header byte is encrypted with the body, so 14 + 1 bytes pad to 16, while 15 + 1 fill
        // a block and need a second one.
        int wireSize;  // -1: only a multiple of 16
    } cases[] = {
        {"", 16},                      // header byte alone
        {std::string(14, 'a'), 16},    // 15 bytes of layer
        {std::string(15, 'a'), 32},    // 16 bytes of layer
        {std::string(74, 'a'), 80},    // 75 bytes, stored
        {std::string(2000, 'a'), -1},  // compressed
        {"1 40331234 3 " + std::string(300, 'x') + "\n", -1},
    };
    for (const Case& c : cases) {
        CPacket packet(false);
        packet.WriteData(c.body.data(), static_cast<int>(c.body.size()));
        // Swallows the progress line that compression prints for the longer bodies.
        testing::internal::CaptureStdout();
        ASSERT_TRUE(packet.CompressData());
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(packet.Encrypt(m_key.data(), m_iv.data()));
        if (c.wireSize >= 0) {
            EXPECT_EQ(packet.m_nSize, c.wireSize) << c.body.size();
        }
        EXPECT_EQ(packet.m_nSize % 16, 0);

        // Read independently: OpenSSL for the AES layer, plain zlib for the compression layer.
        Bytes layer = OpenSslCipher(false, m_key, m_firstHalfOfIv, BytesOf(packet));
        ASSERT_FALSE(layer.empty());
        std::string body;
        // Bodies under 75 bytes are stored behind 0x01; longer ones follow 0x02 as a zlib stream.
        if (c.body.size() < 75) {
            EXPECT_EQ(layer[0], 0x01);
            body.assign(layer.begin() + 1, layer.end());
        } else {
            EXPECT_EQ(layer[0], 0x02);
            body.assign(c.body.size(), '\0');
            // zlib needs the room available beforehand, here the known original length. A shorter
            // result would leave zeros in the body and fail the comparison below.
            uLongf length = body.size();
            EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(&body[0]), &length, layer.data() + 1,
                                 layer.size() - 1),
                      Z_OK);
        }
        EXPECT_EQ(body, c.body);

        // And back through the packet, as the receive path does it.
        CPacket received(false);
        // Only the wire bytes are handed over, without the sealed flag: a packet created sealed
        // would ignore this write, and Decrypt works on an unsealed one as well.
        received.WriteData(packet.m_pData, packet.m_nSize);
        ASSERT_TRUE(received.Decrypt(m_key.data(), m_iv.data()));
        // Has to follow Decrypt, because the header byte that selects the form lies inside the
        // ciphertext.
        ASSERT_TRUE(received.UnCompressData());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(received.m_pData), received.m_nSize),
                  c.body);
    }
}
