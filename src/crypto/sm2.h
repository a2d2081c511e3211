// SM2 key files and operations: a key pair as two PEM files (encrypted PKCS#8 private key,
// SubjectPublicKeyInfo public key), encryption to it, and signatures both over a 32-byte
// digest the caller made and over a whole message hashed with the signer value Z (signer ID
// "1234567812345678"). The vault's seal key pair uses the PEM and digest forms, the
// app-bundle signatures the message form with a raw public key, the legacy recovery the raw
// private-key decryption. Encodings: FORMATS.md.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"

namespace varnox::crypto {

// Writes both files (the private one with mode 0600); an empty pass is the empty password.
Status SM2KeygenPEM(std::string_view priv_path, std::string_view pub_path, std::string_view pass);

// DER SM2 ciphertext (C1 point, C3 hash, C2 data).
Result<std::string> SM2EncryptPEM(std::string_view pub_path, std::string_view plaintext);
Result<SecretBytes> SM2DecryptPEM(std::string_view priv_path, std::string_view pass, std::string_view ciphertext);
// priv_key: unencrypted DER (ECPrivateKey or PKCS#8), or 32 bytes of the private value
// (big-endian).
Result<SecretBytes> SM2DecryptRaw(std::string_view priv_key, std::string_view ciphertext);

// DER (r, s) over the 32-byte digest as given, no Z.
Result<std::string> SM2SignPEM(std::string_view priv_path, std::string_view pass, std::string_view digest);
Status SM2VerifyPEM(std::string_view pub_path, std::string_view digest, std::string_view sig);

// DER (r, s) over SM3(Z || message).
Result<std::string> SM2SignPEMZA(std::string_view priv_path, std::string_view pass, std::string_view message);
// pub: 65 bytes (0x04 X Y), 64 bytes (X Y) or DER SubjectPublicKeyInfo.
Status SM2VerifyRawPubZA(std::string_view pub, std::string_view message, std::string_view sig);

// 0x04 || X || Y of the key pair's public point.
Result<std::string> SM2PublicRawFromPEM(std::string_view priv_path, std::string_view pass);

// 0x04 || X || Y of a public key given as PEM text, DER SubjectPublicKeyInfo, or 65 (0x04 X
// Y) or 64 (X Y) raw bytes, so keys in different forms can be compared.
Result<std::string> SM2PublicPoint(std::string_view pub);

}  // namespace varnox::crypto
