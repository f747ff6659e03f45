// Ties the bytes kept on disk from an earlier attempt to the digest states saved with
// them. A fetch that continues a file takes up its MD5 and SHA-256 from the saved states
// and hashes only the bytes that follow; the kept bytes are read back once, with SHA-256
// alone, on a thread of its own while the request goes out and the rest arrives. When
// their SHA-256 equals what the saved SHA-256 state gives, the saved states describe the
// bytes on disk, and the finished file's digests, taken over the states and the new
// bytes, are those of the file as it lies on disk.
//
// Contract:
// - The file's first `length` bytes are read with reads of their own (pread on the
//   handle) and their SHA-256 is compared with `expected`. With `marks` (SHA-256 states
//   the fetch passed, in order, each counting fewer bytes than `length`), the bytes are
//   checked in pieces, one between every two marks, on as many threads as the process has
//   cores: each piece must take its mark's state to the next mark's, the last to
//   `expected`. A mark that does not fit counts as a difference.
// - `stopRequested` is asked before every read; once it says yes the readers end with
//   Outcome::Stopped.
// - Wait() blocks until the reader has ended and gives its outcome; Failed() asks
//   without blocking whether it has ended with Differs or Unreadable.
// - The destructor ends the reader promptly and joins it: no thread outlives the object.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/FileHandle.h"
#include "platform/digest/Sha256.h"

namespace units {

class PrefixCheck {
 public:
  enum class Outcome {
    Matches,     // the bytes on disk are those the saved states were taken over
    Differs,     // they are not
    Unreadable,  // a read failed, or the file ends before `length`
    Stopped,     // the stop request came first
  };

  // Starts the readers on `file` (a handle of its own, readable).
  PrefixCheck(platform::FileHandle file, uint64_t length, const platform::Sha256Digest& expected,
              std::function<bool()> stopRequested = {}, std::vector<platform::Sha256State> marks = {});
  ~PrefixCheck();
  PrefixCheck(const PrefixCheck&) = delete;
  PrefixCheck& operator=(const PrefixCheck&) = delete;

  Outcome Wait();
  bool Failed() const;

 private:
  Outcome Read(const std::stop_token& stop);
  // One piece: from `from` (a fresh digest when nothing) over bytes [begin, end), to the
  // state `to` or, for the last piece, to `expected_`.
  Outcome ReadPiece(const std::stop_token& stop, const std::optional<platform::Sha256State>& from, uint64_t begin,
                    uint64_t end, const std::optional<platform::Sha256State>& to);

  platform::FileHandle file_;
  const uint64_t length_;
  const platform::Sha256Digest expected_;
  const std::function<bool()> stopRequested_;
  const std::vector<platform::Sha256State> marks_;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::optional<Outcome> outcome_;
  std::jthread reader_;  // last: it starts once everything it uses is in place
};

}  // namespace units
