// MD5 digests (OpenSSL), streaming or of a whole file. A digest in progress can be saved
// as a fixed-size state and taken up again later, so that a file fetched in several
// sittings is hashed once, never read back from its start.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/Status.h"

namespace platform {

using Md5Digest = std::array<uint8_t, 16>;

// A saved MD5 in progress: the four chaining words (little-endian), the count of bytes
// taken in (64-bit little-endian), and the partial block: its first count % 64 bytes,
// the rest zero.
inline constexpr size_t kMd5StateSize = 16 + 8 + 64;
using Md5State = std::array<uint8_t, kMd5StateSize>;

class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(Md5&&) noexcept;
  Md5& operator=(Md5&&) noexcept;

  void Update(const void* data, size_t size);
  // The digest of everything passed to Update; the object then starts over.
  Md5Digest Final();
  // The digest of everything passed so far; Update may go on afterwards.
  Md5Digest Peek() const;

  // The digest in progress, to be taken up again by Restore.
  Md5State Save() const;
  // Bytes passed to Update since the start (or since the saved state's start).
  uint64_t BytesTaken() const;
  // A digest that goes on from a saved state. Nothing for a state no digest can be in:
  // a count too large for MD5's 64-bit length, or bytes after the partial block's end.
  static std::optional<Md5> Restore(const Md5State& state);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// MD5 of a file's content, read in 64 KiB blocks. Errors name the path. `eachBlock`, when
// given, sees every block as it is read, so that a caller takes other digests or counts
// progress in the same pass over the file. `stopRequested`, when given, is asked before
// every block: true gives up with ECANCELED, so that a huge file never holds up a caller
// that must end.
Result<Md5Digest> Md5OfFile(const std::string& path,
                            const std::function<void(const char* data, size_t size)>& eachBlock = {},
                            const std::function<bool()>& stopRequested = {});

// 32 lower-case hex digits.
std::string Md5Hex(const Md5Digest& digest);

}  // namespace platform
