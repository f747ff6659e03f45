// The SHA-256 of what an entry decodes to, when the list gives one: MD5 alone does not
// stop a file made to collide with the listed one. A large file staged resumably takes it
// always, listed or not: its saved state ties the kept bytes on disk to the digests that
// go on (KeptBytesCheck.h). Without a listed digest and without `always`, it takes
// nothing and every file Matches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/digest/Sha256.h"

namespace units {

class Sha256Check {
 public:
  Sha256Check(const std::optional<platform::Sha256Digest>& listed, bool always);

  void Update(const void* data, size_t size) {
    if (sha256_) sha256_->Update(data, size);
  }
  // Finishes the digest: true when the list gives none or the bytes taken are the file.
  bool Matches();
  // Goes on from `state`, saved after a file's first `taken` bytes (a check that takes
  // the digest always). False, and nothing changed, for a state no digest can be in or
  // one that counts other bytes.
  bool GoOnFrom(const platform::Sha256State& state, uint64_t taken);
  // The digest in progress; nothing when none is taken.
  const platform::Sha256* Digest() const { return sha256_ ? &*sha256_ : nullptr; }

 private:
  std::optional<platform::Sha256Digest> listed_;
  std::optional<platform::Sha256> sha256_;
};

}  // namespace units
