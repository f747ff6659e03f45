// One entry's file, from its first decoded byte to its place. The decoded bytes pass the
// validators and go into a staged file beside the target (StagedFile.h): before they are
// written, the size bound (SizeBound.h) and, for a continued file, the check of its kept
// bytes (KeptBytesCheck.h) may refuse them; MD5 (Md5Check.h) and SHA-256 (Sha256Check.h)
// take them on the way. The finished file is put in place, with the permission bits
// FileMode.h decides for the entry, only when every validator accepts it; otherwise it
// is discarded and the installed file stays as it was. The writer shows nothing: what
// went wrong is returned, for the decode phase to name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "Units/fetch/KeptBytesCheck.h"
#include "Units/fetch/Md5Check.h"
#include "Units/fetch/Sha256Check.h"
#include "Units/fetch/SizeBound.h"
#include "Units/fetch/StagedFile.h"
#include "Units/list/File.h"
#include "Units/resume/ResumeRecord.h"
#include "platform/Status.h"

namespace units {

class EntryWriter {
 public:
  // The entry's bytes go into `file`. `resumable` (a large file staged resumably, whose
  // checkpoints carry digest states): SHA-256 is taken whether the list gives one or not.
  EntryWriter(const File& entry, StagedFile file, bool resumable);

  // A file staged by an earlier attempt (StagedFile::OpenResumable) goes on: its first
  // from->written bytes are kept and the rest dropped (everything without `from`), the
  // digests and the size count go on from from's saved states, and the kept bytes are
  // read back against them while the rest arrives; `stopRequested` ends that reading.
  enum class NotContinued {
    DoesNotMatch,  // the file or the states do not hold those bytes: start over
    NotWritable,   // the file cannot be cut back (errnum tells why)
  };
  struct ContinueFailure {
    explicit ContinueFailure(NotContinued reason) : why(reason) {}
    // The staged file failed: NotWritable, for the system's reason.
    ContinueFailure(const platform::Error& error) : why(NotContinued::NotWritable), errnum(error.errnum) {}
    NotContinued why;
    int errnum = 0;
  };
  platform::Result<void, ContinueFailure> ContinueFrom(const std::optional<ResumePoint>& from,
                                                       std::function<bool()> stopRequested);

  // The entry's next decoded bytes.
  enum class Refusal {
    TooLarge,         // past the listed file size: nothing of them is written
    KeptBytesDiffer,  // the kept bytes are not those the digests went on from
    NotWritten,       // the staged file could not take them (errnum tells why)
  };
  struct Refused {
    explicit Refused(Refusal reason) : why(reason) {}
    // The staged file failed: NotWritten, for the system's reason.
    Refused(const platform::Error& error) : why(Refusal::NotWritten), errnum(error.errnum) {}
    Refusal why;
    int errnum = 0;
  };
  platform::Result<void, Refused> Write(const char* data, size_t size);

  // The entry's last byte has been written: waits for the check of kept bytes, checks
  // the digests and puts the file in place.
  enum class Finished {
    Placed,
    WrongContent,     // a digest differs from the list's: discarded
    KeptBytesDiffer,  // discarded
    Stopped,          // the check of the kept bytes was stopped: the staged file stays
    NotPlaced,        // the rename (or the bits) failed: errnum tells why
  };
  struct Outcome {
    Finished what;
    int errnum = 0;
    unsigned long systemCode = 0;  // platform::Error's
  };
  Outcome Finish();

  // The bytes written so far already are the listed file.
  bool IsListedFileSoFar() const { return md5_.MatchesSoFar(); }
  // Decoded bytes of the entry so far, kept ones included.
  int64_t Written() const { return bound_.Taken(); }
  // Fills `point`'s digest states when both digests stand at exactly point.written bytes
  // (SHA-256 is taken for a resumable entry only): false, and nothing filled, otherwise.
  bool SaveStates(ResumePoint& point) const;
  const std::filesystem::path& Target() const { return target_; }

 private:
  StagedFile file_;
  std::filesystem::path target_;
  int mode_;  // the listed mode, -1 for none
  Md5Check md5_;
  Sha256Check sha256_;
  SizeBound bound_;
  std::optional<KeptBytesCheck> kept_;  // last: its reading ends before the file goes
};

}  // namespace units
