#include "CryptoUtils.h"

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/misc.h>
#include <cryptopp/osrng.h>
#include <cryptopp/rsa.h>

#include "MemoryTracker.h"

using OaepEncoding = CryptoPP::RSAES_OAEP_SHA_Encryptor::SchemeOptions::MessageEncodingMethod;

// Crypto++ makes its OAEP encoding object on first use and keeps it for the whole process.
// Made here, under this label, so that the tracker's leak report names the one block it keeps.
// Without the tracker (the sanitizers' builds, on the shared Crypto++) Crypto++ makes it.
static void MakeOaepEncoding() {
#if HALVARON_TRACKS_MEMORY
    SET_ALLOCATION_OWNER();
    CryptoPP::Singleton<OaepEncoding>().Ref();
    ResetAllocationOwner();  // already made: nothing was allocated
#endif
}

std::string RSAEncryptString(const char* publicKeyHex, const char* message) {
    MakeOaepEncoding();
    SET_ALLOCATION_OWNER();
    CryptoPP::HexDecoder* keyDecoder = new CryptoPP::HexDecoder;
    CryptoPP::StringSource keySource(publicKeyHex, true, keyDecoder);
    CryptoPP::RSAES_OAEP_SHA_Encryptor encryptor(keySource);

    // Fresh padding for every call, seeded from the system's random source.
    CryptoPP::AutoSeededRandomPool random;

    std::string result;
    SET_ALLOCATION_OWNER();
    CryptoPP::StringSink* sink = new CryptoPP::StringSink(result);
    SET_ALLOCATION_OWNER();
    CryptoPP::HexEncoder* hex = new CryptoPP::HexEncoder(sink, true);
    SET_ALLOCATION_OWNER();
    CryptoPP::PK_EncryptorFilter* filter = new CryptoPP::PK_EncryptorFilter(random, encryptor, hex);
    CryptoPP::StringSource(message, true, filter);
    return result;
}
