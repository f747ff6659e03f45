// The publisher's signing key on disk: making a key pair, and loading the secret key for
// signing, which is refused when anyone but its owner may read it.
#pragma once

#include <filesystem>
#include <string>

#include "Units/trust/Signature.h"
#include "platform/Status.h"

namespace publish {

inline constexpr char kSecretKeyName[] = "publish.key";
inline constexpr char kPublicKeyName[] = "publish.pub";

struct KeyPairFiles {
  std::filesystem::path secretKey, publicKey;
  units::PublicKey key;
};

// Writes a new key pair into `folder` (created when missing): the secret key (mode 0600)
// and the public key, both in minisign's format. An existing key is never overwritten.
platform::Result<KeyPairFiles> GenerateKeyPair(const std::filesystem::path& folder);

// Reads a secret key that only its owner can read or write (group and others have no
// access). A public key given instead is refused as such, before its mode is looked at;
// keys protected by a password are refused with a hint.
platform::Result<units::SecretKey> LoadSigningKey(const std::filesystem::path& file);

}  // namespace publish
