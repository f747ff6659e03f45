// SHA-256 digests (OpenSSL), streaming. A digest in progress can be saved as a
// fixed-size state and taken up again later, as for MD5 (platform/Md5.h).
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

// A saved SHA-256 in progress: the eight chaining words (little-endian), the count of
// bytes taken in (64-bit little-endian), and the partial block: its first count % 64
// bytes, the rest zero.
inline constexpr size_t kSha256StateSize = 32 + 8 + 64;
using Sha256State = std::array<uint8_t, kSha256StateSize>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void Update(const void* data, size_t size);
  // The digest of everything passed to Update; the object then starts over.
  Sha256Digest Final();
  // The digest of everything passed so far; Update may go on afterwards.
  Sha256Digest Peek() const;

  // The digest in progress, to be taken up again by Restore.
  Sha256State Save() const;
  // Bytes passed to Update since the start (or since the saved state's start).
  uint64_t BytesTaken() const;
  // A digest that goes on from a saved state. Nothing for a state no digest can be in:
  // a count too large for SHA-256's 64-bit length, or bytes after the partial block's end.
  static std::optional<Sha256> Restore(const Sha256State& state);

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
