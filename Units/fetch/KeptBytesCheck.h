// The check of a continued file's kept bytes. A large file continued from an earlier
// attempt takes up its digests from the states saved with the kept bytes, so the finished
// file's digests speak for the bytes on disk only when those bytes are the ones the
// states were taken over. They are read back once, against the saved SHA-256 state, on
// threads of their own while the rest of the file arrives (PrefixCheck); the finished
// file waits for the answer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "Units/resume/PrefixCheck.h"
#include "Units/resume/ResumeRecord.h"
#include "platform/FileHandle.h"

namespace units {

class KeptBytesCheck {
 public:
  // Starts reading back the first `from.written` bytes of `file` (a handle of its own on
  // the staged file) against from's SHA-256 state and marks. Nothing for a state no
  // digest can be in. `stopRequested` is asked before every read.
  static std::optional<KeptBytesCheck> Start(platform::FileHandle file, const ResumePoint& from,
                                             std::function<bool()> stopRequested);

  // The reading has already found the kept bytes other than saved (without waiting).
  bool FailedSoFar() const { return check_->Failed(); }

  enum class Outcome {
    Kept,     // the bytes on disk are those the saved states were taken over
    Differs,  // they are not, or they cannot be read: the file starts over
    Stopped,  // the stop request came first: the staged bytes stay for the next run
  };
  // Waits for the reading to end.
  Outcome Finish();

 private:
  explicit KeptBytesCheck(std::unique_ptr<PrefixCheck> check) : check_(std::move(check)) {}

  std::unique_ptr<PrefixCheck> check_;  // its destructor ends the reading and joins it
};

}  // namespace units
