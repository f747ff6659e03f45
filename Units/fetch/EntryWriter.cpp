/*
 * Carries one entry's decoded bytes through the size bound, both digests and the staged file. A
 * continued file goes through ContinueFrom before its first Write, which sets file, bound and
 * digests to the same byte count; Write then advances them together, and Finish judges the result.
 * SaveStates reads the digests between writes, so a later attempt can pick up there.
 */
#include "Units/fetch/EntryWriter.h"

#include <utility>

#include "Units/list/FileMode.h"

namespace units {

// file_ is declared first and so initialized first: target_ must ask file_, since the parameter
// has been moved from by then.
EntryWriter::EntryWriter(const File& entry, StagedFile file, bool resumable)
    : file_(std::move(file)),
      target_(file_.Target()),
      mode_(entry.mode),
      md5_(entry.hash),
      sha256_(entry.sha256, resumable),
      bound_(entry.usize) {}

platform::Result<void, EntryWriter::ContinueFailure> EntryWriter::ContinueFrom(const std::optional<ResumePoint>& from,
                                                                               std::function<bool()> stopRequested) {
  const int64_t keep = from ? from->written : 0;
  const platform::Result<uint64_t> size = file_.Size();
  // Without `from`, keep is 0: any size passes and the Rewind below empties the file.
  if (!size || *size < static_cast<uint64_t>(keep) || !bound_.GoOnFrom(keep)) {
    return ContinueFailure(NotContinued::DoesNotMatch);
  }
  TRY(file_.Rewind(static_cast<uint64_t>(keep)));
  if (!from) return {};
  const auto taken = static_cast<uint64_t>(keep);
  if (!md5_.GoOnFrom(from->md5State, taken) || !sha256_.GoOnFrom(from->sha256State, taken)) {
    return ContinueFailure(NotContinued::DoesNotMatch);
  }
  platform::Result<platform::FileHandle> reader = file_.Reader();
  if (!reader) return ContinueFailure(NotContinued::DoesNotMatch);
  kept_ = KeptBytesCheck::Start(std::move(*reader), *from, std::move(stopRequested));
  if (!kept_) return ContinueFailure(NotContinued::DoesNotMatch);
  return {};
}

platform::Result<void, EntryWriter::Refused> EntryWriter::Write(const char* data, size_t size) {
  // The bound comes first, so a refused piece reaches neither digest nor file.
  if (!bound_.Take(size)) return Refused(Refusal::TooLarge);
  if (kept_ && kept_->FailedSoFar()) return Refused(Refusal::KeptBytesDiffer);
  md5_.Update(data, size);
  sha256_.Update(data, size);
  // When this fails the digests already include the piece, so they are ahead of the file and
  // writing cannot simply go on.
  TRY(file_.Write(data, size));
  return {};
}

EntryWriter::Outcome EntryWriter::Finish() {
  if (kept_) {
    // The digests below hold for the bytes on disk only once the kept bytes are known to
    // be those their saved states were taken over.
    const KeptBytesCheck::Outcome kept = kept_->Finish();
    kept_.reset();
    // Returns without Discard, unlike the failures below, so the kept bytes remain for another
    // attempt.
    if (kept == KeptBytesCheck::Outcome::Stopped) return {Finished::Stopped};
    if (kept == KeptBytesCheck::Outcome::Differs) {
      file_.Discard();
      return {Finished::KeptBytesDiffer};
    }
  }
  const bool md5Matches = md5_.Matches();
  const bool sha256Matches = sha256_.Matches();
  if (!md5Matches || !sha256Matches) {
    file_.Discard();
    return {Finished::WrongContent};
  }
  // The bits are set before Commit, which puts the file in place.
  file_.SetMode(InstalledMode(mode_, file_.FoundMode()));
  if (platform::Status placed = file_.Commit(); !placed) {
    return {Finished::NotPlaced, placed.error().errnum, placed.error().systemCode};
  }
  return {Finished::Placed};
}

bool EntryWriter::SaveStates(ResumePoint& point) const {
  const platform::Sha256* sha256 = sha256_.Digest();
  const auto written = static_cast<uint64_t>(point.written);
  // With point.written at 900000 and a digest at 965536, the state belongs to a later byte and is
  // refused.
  if (!sha256 || md5_.Digest().BytesTaken() != written || sha256->BytesTaken() != written) return false;
  point.md5State = md5_.Digest().Save();
  point.sha256State = sha256->Save();
  return true;
}

}  // namespace units
