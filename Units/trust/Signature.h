// Signatures in the minisign format: Ed25519 over the BLAKE2b-512 digest of the signed
// file, plus a trusted comment that is signed together with that signature. Every
// primitive comes from OpenSSL's libcrypto; this unit only reads and writes the
// container formats.
//
//   public key file    "untrusted comment: ..." line, then base64("Ed" keyId[8] key[32])
//   signature file     "untrusted comment: ..." line, base64("ED" keyId[8] sig[64]),
//                      "trusted comment: TEXT" line, base64(Ed25519(sig || TEXT))
//   secret key file    "untrusted comment: ..." line, then base64("Ed" kdf[2] "B2"
//                      salt[32] opslimit[8] memlimit[8] keyId[8] seed[32] key[32]
//                      checksum[32]); only keys without a password (kdf "\0\0") are read
//
// Key identifiers are shown as minisign shows them: the 8 bytes in reverse order as
// upper-case hexadecimal.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Status.h"

namespace units {

using KeyId = std::array<uint8_t, 8>;

struct PublicKey {
  KeyId id{};
  std::array<uint8_t, 32> key{};
};

struct SecretKey {
  KeyId id{};
  std::array<uint8_t, 32> seed{};       // the Ed25519 private key
  std::array<uint8_t, 32> publicKey{};  // derived from the seed
};

struct Signature {
  KeyId keyId{};
  std::array<uint8_t, 64> signature{};  // over the BLAKE2b-512 digest of the file
  std::string trustedComment;
  std::array<uint8_t, 64> globalSignature{};  // over signature || trustedComment
};

// A signature file is small; anything larger is refused before it is read.
inline constexpr size_t kMaxSignatureFileSize = 16 * 1024;

// A public key file, or its base64 line alone. Errors say what is wrong.
platform::Result<PublicKey> ParsePublicKey(std::string_view text);
// The base64 line of a public key (what stampwright stores and minisign -P takes).
std::string PublicKeyLine(const PublicKey& key);
// A whole public key file, as minisign writes it.
std::string FormatPublicKeyFile(const PublicKey& key);

platform::Result<Signature> ParseSignature(std::string_view text);
std::string FormatSignatureFile(const Signature& signature, std::string_view untrustedComment);

enum class SignatureCheck {
  Valid,
  OtherKey,  // made with a key other than the trusted one
  Forged,    // the file or the trusted comment changed after signing, or no valid signature
};

SignatureCheck VerifySignature(const PublicKey& key, const Signature& signature, std::string_view message);

// The trusted comment alone, without the file it came with: Valid when `key` signed it
// together with this signature (what a signature says of its time and channel can then
// be believed, though not which file it signed).
SignatureCheck VerifyTrustedComment(const PublicKey& key, const Signature& signature);

// The time in a trusted comment that starts "timestamp:SECONDS" (what minisign and
// publish write); nothing when it does not.
std::optional<uint64_t> TrustedTime(std::string_view trustedComment);

// A time in Unix seconds written as 1 to 19 decimal digits and nothing else.
std::optional<uint64_t> ParseUnixSeconds(std::string_view digits);

// Secret keys: a new random one, and the file form without a password that minisign
// writes with -W (and reads back).
SecretKey GenerateSecretKey();
std::string FormatSecretKeyFile(const SecretKey& key);
platform::Result<SecretKey> ParseSecretKey(std::string_view text);
PublicKey PublicKeyOf(const SecretKey& key);

// Signs `message` with a prehashed Ed25519 signature and the given trusted comment.
Signature Sign(const SecretKey& key, std::string_view message, std::string_view trustedComment);

// minisign's way of showing a key identifier.
std::string KeyIdText(const KeyId& id);

}  // namespace units
