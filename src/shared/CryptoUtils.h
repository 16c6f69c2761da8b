// RSA-OAEP encryption of a short text for the handshake.
#pragma once

#include <string>

// Encrypts the bytes of `message` with RSAES-OAEP (SHA-1, MGF1 with SHA-1, empty label) under
// the public key whose DER X.509 SubjectPublicKeyInfo is given as hex in `publicKeyHex`.
// Returns the ciphertext as upper-case hex, two digits per byte (512 for a 2048-bit key).
// Throws CryptoPP::BERDecodeErr for a key text that is no RSA public key, and
// CryptoPP::InvalidArgument for a message longer than the key allows (214 bytes for 2048 bits).
std::string RSAEncryptString(const char* publicKeyHex, const char* message);
