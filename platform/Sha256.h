// SHA-256 digests (OpenSSL EVP), streaming.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

using Sha256Digest = std::array<uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void Update(const void* data, size_t size);
  // The digest of everything passed to Update; the object then starts over.
  Sha256Digest Final();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// The digest of `bytes` at once.
Sha256Digest Sha256Of(std::string_view bytes);

// 64 lower-case hex digits.
std::string Sha256Hex(const Sha256Digest& digest);
// Exactly 64 hex digits, either case; nothing otherwise.
std::optional<Sha256Digest> ParseSha256Hex(std::string_view text);

}  // namespace platform
