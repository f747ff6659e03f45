// MD5 digests (OpenSSL EVP), streaming or of a whole file; and the SHA-256 of a text in
// memory, which binds a small side file to the update list that names its digest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/Status.h"

namespace platform {

using Md5Digest = std::array<uint8_t, 16>;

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

// The same, reading through the caller's buffer (not empty) in blocks of its size: a
// caller that hashes many files in turn keeps one buffer, which can then be larger than
// is worth allocating for each file, and saves read calls.
Result<Md5Digest> Md5OfFileUsing(const std::string& path, std::span<char> buffer,
                                 const std::function<bool()>& stopRequested = {});

// 32 lower-case hex digits.
std::string Md5Hex(const Md5Digest& digest);

}  // namespace platform
