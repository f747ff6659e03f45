// EVP hides a digest's state; the SHA256_CTX interface, deprecated in OpenSSL 3 but
// kept, lays it open, which saving and restoring a digest in progress needs. It runs the
// same block function as EVP's SHA-256 (with the CPU's SHA extensions where present).
#define OPENSSL_SUPPRESS_DEPRECATED
#include "platform/Sha256.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "platform/Endian.h"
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

uint64_t Sha256::BytesTaken() const {
  // SHA256_CTX counts bits in two 32-bit halves.
  const SHA256_CTX& c = context_->sha256;
  return ((static_cast<uint64_t>(c.Nh) << 32) | c.Nl) >> 3;
}

Sha256State Sha256::Save() const {
  const SHA256_CTX& c = context_->sha256;
  Sha256State state{};
  uint8_t* at = state.data();
  for (SHA_LONG word : c.h) {
    StoreLE32(at, word);
    at += 4;
  }
  const uint64_t taken = BytesTaken();
  StoreLE64(at, taken);
  at += 8;
  // The partial block only: what lies past it in the context is stale.
  std::memcpy(at, c.data, taken % SHA256_CBLOCK);
  return state;
}

std::optional<Sha256> Sha256::Restore(const Sha256State& state) {
  const uint8_t* at = state.data();
  const uint64_t taken = LoadLE64(at + 32);
  const size_t partial = static_cast<size_t>(taken % SHA256_CBLOCK);
  const uint8_t* block = at + 40;
  if (taken >> 61 != 0 || std::any_of(block + partial, block + SHA256_CBLOCK, [](uint8_t b) { return b != 0; })) {
    return std::nullopt;
  }
  Sha256 sha256;
  SHA256_CTX& c = sha256.context_->sha256;
  for (int i = 0; i < 8; ++i) c.h[i] = LoadLE32(at + 4 * i);
  c.Nl = static_cast<SHA_LONG>(taken << 3);
  c.Nh = static_cast<SHA_LONG>(taken >> 29);
  std::memset(c.data, 0, sizeof c.data);
  std::memcpy(c.data, block, partial);
  c.num = static_cast<unsigned int>(partial);
  return sha256;
}

std::string Sha256Hex(const Sha256Digest& digest) { return LowerHex(digest); }

Sha256Digest Sha256Of(std::string_view bytes) {
  Sha256 sha256;
  sha256.Update(bytes.data(), bytes.size());
  return sha256.Final();
}

std::optional<Sha256Digest> ParseSha256Hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Sha256Digest digest{};
  for (size_t i = 0; i < digest.size(); ++i) {
    const int high = nibble(text[2 * i]), low = nibble(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    digest[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return digest;
}

}  // namespace platform
