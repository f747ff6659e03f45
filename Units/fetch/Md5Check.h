// The MD5 of what an entry decodes to, against the digest the list gives. Every decoded
// byte passes Update before it is written; the finished file counts only when Matches.
// A continued file's digest goes on from the state saved with its kept bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/digest/Md5.h"

namespace units {

class Md5Check {
 public:
  explicit Md5Check(const platform::Md5Digest& listed) : listed_(listed) {}

  void Update(const void* data, size_t size) { md5_.Update(data, size); }
  // Finishes the digest: true when the bytes taken are the listed file.
  bool Matches() { return md5_.Final() == listed_; }
  // The bytes taken so far already are the listed file (a file of several streams is
  // then complete, whatever else its listed size would allow).
  bool MatchesSoFar() const { return md5_.Peek() == listed_; }
  // Goes on from `state`, saved after a file's first `taken` bytes. False, and nothing
  // changed, for a state no digest can be in or one that counts other bytes.
  bool GoOnFrom(const platform::Md5State& state, uint64_t taken);
  // The digest in progress (its state goes into a checkpoint).
  const platform::Md5& Digest() const { return md5_; }

 private:
  platform::Md5Digest listed_;
  platform::Md5 md5_;
};

}  // namespace units
