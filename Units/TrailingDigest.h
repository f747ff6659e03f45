// The digests of a file while it is being written, read back from the file behind the
// writer instead of taken from the writer's buffers. A fetch that continues a file kept
// from an earlier attempt can then send its request at once: the kept bytes are hashed
// while the rest arrives and decodes, and the bytes written after them follow on.
//
// Contract:
// - One reader thread per digest (MD5, and SHA-256 on a second thread when asked for),
//   each reading the file from byte 0 with reads of its own. A reader never reads past
//   the offset the writer has declared written (Written): the writer declares an offset
//   only once the bytes before it are in the file (handed to the kernel), and never
//   changes bytes before it afterwards.
// - Finish(end) waits until every reader has hashed `end` bytes and gives the digests,
//   which are those of one pass over the file's first `end` bytes.
// - A read that fails, or a file that ends before the declared offset, ends the readers;
//   Finish and Md5SoFar return that error and ReadFailed() turns true.
// - `stopRequested` is asked before every read; once it says yes the readers end and
//   Finish and Md5SoFar return an error with errnum ECANCELED (ReadFailed() stays false).
// - Cancel() and the destructor end the readers promptly and join them: no thread
//   outlives the object.
// - Written, Md5SoFar, Finish and Cancel are called from one thread, the writer's.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/FileHandle.h"
#include "platform/Md5.h"
#include "platform/Sha256.h"
#include "platform/Status.h"

namespace units {

class TrailingDigest {
 public:
  struct Digests {
    platform::Md5Digest md5{};
    std::optional<platform::Sha256Digest> sha256;  // when asked for
  };

  // Starts the readers on `file` (a handle of its own, readable), whose first `written`
  // bytes are in place already.
  TrailingDigest(platform::FileHandle file, uint64_t written, bool withSha256,
                 std::function<bool()> stopRequested = {});
  ~TrailingDigest();
  TrailingDigest(const TrailingDigest&) = delete;
  TrailingDigest& operator=(const TrailingDigest&) = delete;

  // The file holds its bytes up to `end` (not less than any offset declared before).
  void Written(uint64_t end);
  // The MD5 of everything declared written, once the reader has caught up with it; the
  // readers go on afterwards.
  platform::Result<platform::Md5Digest> Md5SoFar();
  // Declares `end` written, waits for the readers to hash up to it and ends them.
  platform::Result<Digests> Finish(uint64_t end);
  // A read failed (a stop request is no failure).
  bool ReadFailed() const;
  // Ends the readers without waiting for them to catch up.
  void Cancel();

 private:
  struct Reader;
  void Follow(Reader& reader);
  // Waits until every reader has read `end` bytes or the readers have ended early.
  platform::Status WaitFor(const std::vector<Reader*>& readers, uint64_t end, std::unique_lock<std::mutex>& lock);
  void Join();

  platform::FileHandle file_;
  std::function<bool()> stopRequested_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t written_ = 0;
  bool finishing_ = false;  // readers end once they have read everything written
  bool cancelled_ = false;
  std::optional<platform::Error> failure_;  // a read error, or ECANCELED for a stop request
  std::vector<std::unique_ptr<Reader>> readers_;
};

}  // namespace units
