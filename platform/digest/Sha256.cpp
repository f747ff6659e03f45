// EVP hides a digest's state; the SHA256_CTX interface, deprecated in OpenSSL 3 but
// kept, lays it open, which saving and restoring a digest in progress needs. It runs the
// same block function as EVP's SHA-256 (with the CPU's SHA extensions where present).
#define OPENSSL_SUPPRESS_DEPRECATED
#include "platform/digest/Sha256.h"

#include <openssl/sha.h>

#include <algorithm>

#include "platform/digest/Md32State.h"
#include "platform/Text.h"

namespace platform {

struct Sha256::Context {
  SHA256_CTX sha256;
  void Start() { SHA256_Init(&sha256); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) { context_->Start(); }
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(const void* data, size_t size) {
  if (size > 0) SHA256_Update(&context_->sha256, data, size);
}

Sha256Digest Sha256::Final() {
  Sha256Digest digest{};
  SHA256_Final(digest.data(), &context_->sha256);
  context_->Start();
  return digest;
}

Sha256Digest Sha256::Peek() const {
  SHA256_CTX copy = context_->sha256;
  Sha256Digest digest{};
  SHA256_Final(digest.data(), &copy);
  return digest;
}

uint64_t Sha256::BytesTaken() const { return md32::BytesTaken(context_->sha256); }

Sha256State Sha256::Save() const {
  const SHA256_CTX& c = context_->sha256;
  std::array<uint32_t, 8> words{};
  std::copy(std::begin(c.h), std::end(c.h), words.begin());
  return md32::Save(c, words);
}

std::optional<Sha256> Sha256::Restore(const Sha256State& state) {
  Sha256 sha256;
  SHA256_CTX& c = sha256.context_->sha256;
  const std::optional<std::array<uint32_t, 8>> words = md32::Restore<8>(state, c);
  if (!words) return std::nullopt;
  std::copy(words->begin(), words->end(), std::begin(c.h));
  return sha256;
}

std::string Sha256Hex(const Sha256Digest& digest) { return LowerHex(digest); }

Sha256Digest Sha256Of(std::string_view bytes) {
  Sha256 sha256;
  sha256.Update(bytes.data(), bytes.size());
  return sha256.Final();
}

std::optional<Sha256Digest> ParseSha256Hex(std::string_view text) {
  Sha256Digest digest{};
  if (!ParseHex(text, digest)) return std::nullopt;
  return digest;
}

}  // namespace platform
