/*
 * Checks RSAEncryptString from the outside: a key pair made with OpenSSL is exported as hex, the
 * function encrypts with it, and OpenSSL decrypts the result with the private half. Since another
 * library does the decrypting, a mistake in format or padding cannot cancel itself out. The
 * remaining tests pass an overlong message and unusable keys and expect a particular Crypto++
 * exception for each.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <cryptopp/cryptlib.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "CryptoUtils.h"

namespace {

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
typedef std::unique_ptr<EVP_PKEY, KeyDeleter> Key;

std::string UpperHex(const unsigned char* data, size_t length) {
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (size_t i = 0; i < length; ++i) {
        hex += digits[data[i] >> 4];
        hex += digits[data[i] & 15];
    }
    return hex;
}

std::vector<unsigned char> FromHex(const std::string& hex) {
    std::vector<unsigned char> bytes;
    // The i + 1 bound lets empty input give no bytes and drops an odd last digit. std::stoi throws
    // on a pair such as zz.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// The DER X.509 SubjectPublicKeyInfo of the key, as upper-case hex.
std::string PublicKeyHex(EVP_PKEY* key) {
    // A null pointer makes i2d_PUBKEY allocate the buffer, which must then be freed here. On
    // failure it stays null, which OPENSSL_free accepts.
    unsigned char* der = nullptr;
    int length = i2d_PUBKEY(key, &der);
    std::string hex = length > 0 ? UpperHex(der, length) : "";
    OPENSSL_free(der);
    return hex;
}

// A 2048-bit pair made once for the whole test program.
EVP_PKEY* RsaKey() {
    // The static keeps ownership until the program ends, so callers must not free the returned
    // pointer.
    static Key key(EVP_RSA_gen(2048));
    return key.get();
}

// RSAES-OAEP with SHA-1, MGF1 with SHA-1 and an empty label, by OpenSSL.
bool OaepDecrypt(EVP_PKEY* key, const std::string& hex, std::string* plain) {
    std::vector<unsigned char> cipher = FromHex(hex);
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> context(EVP_PKEY_CTX_new(key, nullptr),
                                                                   EVP_PKEY_CTX_free);
    // The first EVP_PKEY_decrypt has no output buffer and only reports how much room is needed.
    // The second sets length to the true size of the text, which may be 0.
    size_t length = 0;
    if (!context || EVP_PKEY_decrypt_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), EVP_sha1()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(context.get(), EVP_sha1()) <= 0 ||
        EVP_PKEY_decrypt(context.get(), nullptr, &length, cipher.data(), cipher.size()) <= 0) {
        return false;
    }
    std::vector<unsigned char> out(length);
    if (EVP_PKEY_decrypt(context.get(), out.data(), &length, cipher.data(), cipher.size()) <= 0) {
        return false;
    }
    plain->assign(reinterpret_cast<const char*>(out.data()), length);
    return true;
}

// Empty text passes too, so the size needs its own check.
bool IsUpperHex(const std::string& text) {
    return text.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

}  // namespace

TEST(RSAEncryptString, DecryptsWithTheMatchingPrivateKey) {
    ASSERT_NE(RsaKey(), nullptr);
    const std::string keyHex = PublicKeyHex(RsaKey());
    const std::string fullHandshake = "0" + std::string(69, 'k');
    // The last message is the longest that fits: 256 key bytes - 2 * 20 hash bytes - 2 = 214. Each
    // result is 256 bytes, hence 512 hex digits.
    const std::string messages[] = {"", "1abcde", fullHandshake, std::string(214, 'x')};
    for (const std::string& message : messages) {
        std::string first = RSAEncryptString(keyHex.c_str(), message.c_str());
        std::string second = RSAEncryptString(keyHex.c_str(), message.c_str());
        EXPECT_EQ(first.size(), 512u) << message.size();
        EXPECT_TRUE(IsUpperHex(first)) << first;
        // Fresh padding each time.
        EXPECT_NE(first, second);
        for (const std::string* cipher : {&first, &second}) {
            std::string plain;
            ASSERT_TRUE(OaepDecrypt(RsaKey(), *cipher, &plain)) << message.size();
            EXPECT_EQ(plain, message);
        }
    }
}

TEST(RSAEncryptString, RefusesAMessageLongerThanTheKeyAllows) {
    const std::string keyHex = PublicKeyHex(RsaKey());
    // One byte over the limit of 214.
    const std::string tooLong(215, 'x');
    EXPECT_THROW(RSAEncryptString(keyHex.c_str(), tooLong.c_str()), CryptoPP::InvalidArgument);
}

TEST(RSAEncryptString, RefusesWhatIsNoRsaPublicKey) {
    Key ecKey(EVP_EC_gen("P-256"));
    ASSERT_NE(ecKey, nullptr);
    const std::string rsaHex = PublicKeyHex(RsaKey());
    const std::string keys[] = {
        "",
        "not hex at all",
        "3082",
        rsaHex.substr(0, rsaHex.size() / 2),  // cut short
        PublicKeyHex(ecKey.get()),            // an X.509 key, but not RSA
    };
    for (const std::string& key : keys) {
        EXPECT_THROW(RSAEncryptString(key.c_str(), "1abcde"), CryptoPP::BERDecodeErr) << key;
    }
}
