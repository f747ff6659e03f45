#include "Units/fetch/DecodePhase.h"

#include <bzlib.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "Units/list/ListPath.h"
#include "Units/run/Messages.h"
#include "Units/run/RunDisplay.h"
#include "platform/Clock.h"
#include "platform/Text.h"
#include "platform/Paths.h"

namespace units {
namespace {

constexpr uint64_t kFlushBatchBytes = 8 << 20;

// What a libbzip2 result means, for a box that names the file and the error.
std::string DecodeErrorText(int code) {
  switch (code) {
    case BZ_DATA_ERROR: return "the compressed data is damaged";
    case BZ_DATA_ERROR_MAGIC: return "not bzip2 data";
    case BZ_UNEXPECTED_EOF: return "the compressed data ends too soon";
    case BZ_MEM_ERROR: return "out of memory";
    case BZ_PARAM_ERROR: return "data after the last file";
    default: return "decoding failed";
  }
}

}  // namespace

DecodePhase::DecodePhase(std::vector<File> entries, std::string installDir, RunDisplay& display,
                         int64_t totalBytes)
    : entries_(std::move(entries)),
      installDir_(std::move(installDir)),
      display_(display),
      flush_(installDir_, kFlushBatchBytes),
      totalBytes_(totalBytes) {
  if (entries_.empty() || !IsEndMarker(entries_.back())) entries_.emplace_back();
  redirects_.resize(entries_.size());
  speed_.frequency = platform::QueryPerformanceFrequency();
  speed_.lastTick = platform::QueryPerformanceCounter();
}

DecodePhase::~DecodePhase() = default;

void DecodePhase::RedirectTarget(size_t index, std::filesystem::path target) {
  redirects_.at(index) = std::move(target);
}

std::filesystem::path DecodePhase::TargetOf(size_t index) {
  if (!redirects_[index].empty()) return redirects_[index];
  if (!IsSafeListPath(entries_[index].path)) return {};
  return InstallPath(installDir_, entries_[index].path, &folderNames_);
}

const File* DecodePhase::Current() const { return AtEndMarker() ? nullptr : &entries_[cursor_]; }

bool DecodePhase::AtEndMarker() const { return cursor_ >= entries_.size() || IsEndMarker(entries_[cursor_]); }

void DecodePhase::BeginReply(bool parallel) {
  notBzip2_ = false;
  serverText_.clear();
  parallel_.reset();
  replyStart_ = received_;
  // An adopted entry's reply is that entry's alone.
  EntryStreams& entries = *this;
  if (parallel) parallel_ = std::make_unique<ParallelStreamSink>(entries, /*oneEntry=*/Adopted());
}

bool DecodePhase::EndReply(bool complete) {
  if (parallel_) {
    if (parallel_->Failed()) return false;
    if (!parallel_->Finish()) {
      ParallelFailed();
      return false;
    }
    // The files that the rest of a batch reply brought are shown as the serial loop shows
    // them after a piece: the last one opened, with the bars where they stand.
    if (!Adopted()) UpdateDisplay();
    if (!complete || !parallel_->EndPending() || !parallel_->AtStreamStart()) return true;
    parallel_->ClearEndPending();
    return EntryEnded();
  }
  // The reply ended right after a stream of an entry whose listed size was not used up:
  // no further stream of it follows, so it is complete. Bytes kept to tell are a cut.
  if (!complete || !serial_.EndPending()) return true;
  if (serial_.Carrying()) return false;
  serial_.ClearEndPending();
  return EntryEnded();
}

DecodePhase::Adoption DecodePhase::AdoptEntry(StagedFile file, const std::optional<ResumePoint>& from,
                                              const std::function<bool()>& stopRequested) {
  const File& entry = entries_[cursor_];
  if (adoptedIndex_ != cursor_) {
    adoptedIndex_ = cursor_;
    entryBase_ = received_;
    entryReached_ = 0;
  }
  parallel_.reset();
  resumeFailed_ = false;
  stopped_ = false;
  checkpoint_.reset();
  // The plain temporary file opened when the entry before ended, or an earlier attempt's.
  writer_.reset();
  serial_.StartEntry();
  const std::string target = platform::PathToUtf8(file.Target());
  EntryWriter writer(entry, std::move(file), /*resumable=*/true);
  if (auto continued = writer.ContinueFrom(from, stopRequested); !continued) {
    if (continued.error().why == EntryWriter::NotContinued::DoesNotMatch) return Adoption::DoesNotMatch;
    display_.Notify(WriteFailureNotice(display_.Text(StatusTextId::FileInUse), target, continued.error().errnum,
                                       platform::MbIcon::Error));
    return Adoption::Failed;
  }
  writer_.emplace(std::move(writer));
  resumed_ = from.has_value();
  if (from) checkpoint_ = *from;

  ShowTransferStart(entry, /*first=*/received_ == 0);
  // Bytes resumed count as received, once: the total bar never goes back, and the
  // speed shows only what arrives.
  const int64_t resumedBytes = from ? static_cast<int64_t>(from->nextBit / 8) : 0;
  entryReached_ = resumedBytes;
  if (entryBase_ + resumedBytes > received_) {
    speed_.receivedAtLastTick += entryBase_ + resumedBytes - received_;
    received_ = entryBase_ + resumedBytes;
  }
  return Adoption::Ready;
}

void DecodePhase::BeginAssembly() {
  parallel_.reset();
  // The temporary file opened when the entry before ended: the assembly stages its own.
  writer_.reset();
  serial_.StartEntry();
  // Counted like an adopted entry, so that a whole-file fetch after it keeps the bars.
  adoptedIndex_ = cursor_;
  entryBase_ = received_;
  entryReached_ = 0;
  resumed_ = false;
  resumeFailed_ = false;
  checkpoint_.reset();
  ShowTransferStart(entries_[cursor_], /*first=*/received_ == 0);
}

void DecodePhase::AssemblyReached(int64_t position, int64_t arrived) {
  entryReached_ = std::max(entryReached_, position);
  const int64_t reached = entryBase_ + entryReached_;
  if (reached > received_) {
    // Bytes copied from disk move the bars, not the speed.
    speed_.receivedAtLastTick += std::max<int64_t>(0, reached - received_ - arrived);
    received_ = reached;
  }
  UpdateDisplay();
}

bool DecodePhase::EndAssembly(EntryWriter writer) {
  writer_.emplace(std::move(writer));
  return EntryEnded();
}

void DecodePhase::BeginResumedReply(const ResumePoint& from) {
  BeginReply(/*parallel=*/true);
  parallel_->ResumeFrom(from);
}

void DecodePhase::BlockEnded(uint64_t nextBit, uint32_t streamCrc, int level) {
  if (!writer_) return;
  ResumePoint point;
  point.nextBit = nextBit;
  point.written = writer_->Written();
  point.streamCrc = streamCrc;
  point.level = level;
  // The block's bytes have passed TakeDecoded, and nothing after them yet: the digests
  // stand at exactly `written` bytes.
  if (!writer_->SaveStates(point)) return;
  // The checkpoint before this one becomes a mark when it lies far enough past the last.
  if (checkpoint_) {
    point.sha256Marks = checkpoint_->sha256Marks;
    if (checkpoint_->written < point.written) AddSha256Mark(point.sha256Marks, checkpoint_->sha256State);
  }
  checkpoint_ = std::move(point);
  if (checkpointObserver_) checkpointObserver_(*checkpoint_);
}

void DecodePhase::Idle() {
  // A failure found here is reported by the next Write or by EndReply.
  if (parallel_ && !parallel_->Failed()) (void)parallel_->Poll();
}

void DecodePhase::Abort() {
  // Stops the workers; they are gone with the next reply or the phase (this may run
  // inside one of the decoder's own calls).
  if (parallel_) parallel_->Abort();
  writer_.reset();  // its temporary file goes with it, after the reading of kept bytes
}

bool DecodePhase::DeliveredUpTo(size_t next) const {
  // After a failure, the serial decompressor's state is the one the serial loop leaves.
  if (parallel_ && !parallel_->Failed()) return cursor_ == next && parallel_->AtStreamStart();
  return cursor_ == next && serial_.AtStreamStart();
}

// Creates the staged file of the entry under the cursor. A file that cannot be created
// is named with the system's reason (WriteFailureNotice): for the first entry of the
// phase with the error icon, for a later one without.
bool DecodePhase::OpenEntry(bool first) {
  const File& entry = entries_[cursor_];
  std::filesystem::path target = redirects_[cursor_];
  platform::Result<StagedFile> file = platform::Error{"", EACCES};
  if (!target.empty()) {
    file = StagedFile::Create(target);
  } else if (IsSafeListPath(entry.path)) {  // never outside the installation folder
    target = InstallPath(installDir_, entry.path, &folderNames_);
    file = StagedFile::Create(target);
  }
  if (!file) {
    const std::string shown = target.empty() ? ShownPath(entry.path) : platform::PathToUtf8(target);
    display_.Notify(WriteFailureNotice(display_.Text(StatusTextId::FileInUse), shown, file.error(),
                                       first ? platform::MbIcon::Error : platform::MbIcon::None));
    return false;
  }
  writer_.emplace(entry, std::move(*file), /*resumable=*/false);
  serial_.StartEntry();
  ShowTransferStart(entry, first);
  if (first) speed_.receivedAtLastTick = 0;
  return true;
}

void DecodePhase::ShowTransferStart(const File& entry, bool first) {
  display_.PrepareStatus(StatusTextId::Downloading, entry.path);
  display_.report.SetFilePosition(0).SetFileMax(entry.size);
  if (!first) return;
  display_.ShowTransferLabels(true);
  display_.report.SetSpeedText("");
  display_.Apply();
}

// Takes `size` decoded bytes of the current entry into its writer.
bool DecodePhase::TakeDecoded(const char* data, size_t size) {
  if (!writer_) return false;
  const File& entry = entries_[cursor_];
  const platform::Result<void, EntryWriter::Refused> written = writer_->Write(data, size);
  if (written) {
    flush_.Written(size);
    return true;
  }
  switch (written.error().why) {
    case EntryWriter::Refusal::TooLarge:
      if (Adopted() && resumed_) {
        resumeFailed_ = true;
        break;
      }
      // More than the list says the file holds: whatever its digest, it is not that file.
      display_.Notify(Notice{messages::kLargerThanListed + std::to_string(entry.usize) + " bytes)!",
                             ShownPath(entry.path), platform::MbIcon::Error});
      break;
    case EntryWriter::Refusal::KeptBytesDiffer:
      // The kept bytes are not those the digests went on from: the file starts over.
      resumeFailed_ = true;
      break;
    case EntryWriter::Refusal::NotWritten:
      flush_.Written(size);
      display_.Notify(WriteFailureNotice(display_.Text(StatusTextId::FileInUse), platform::PathToUtf8(writer_->Target()),
                                         written.error().errnum, platform::MbIcon::Error,
                                         messages::kWriteFailed + std::to_string(size)));
      break;
  }
  Abort();
  return false;
}

// A stream of the current entry has ended after `used` compressed bytes of it. A file
// that already is the listed one is complete, whatever size the list gives (a file of one
// stream works as it always did); otherwise it may hold another stream while its listed
// compressed size is not used up.
bool DecodePhase::EntryGoesOn(uint64_t used) const {
  const File& entry = entries_[cursor_];
  if (entry.size <= 0 || used >= static_cast<uint64_t>(entry.size)) return false;
  // A continued file's digest goes on from its saved state without waiting for the check
  // of its kept bytes: whichever way this goes, the file is finished through EntryEnded,
  // which waits for that check and starts the file over when it fails.
  return writer_ && !writer_->IsListedFileSoFar();
}

// The current entry's last stream has ended: check the file, put it in place and move on
// to the next entry. False stops the transfer.
bool DecodePhase::EntryEnded() {
  serial_.EndEntry();
  if (!writer_) return false;
  EntryWriter writer = std::move(*writer_);
  writer_.reset();
  const File& finished = entries_[cursor_];
  const EntryWriter::Outcome outcome = writer.Finish();
  switch (outcome.what) {
    case EntryWriter::Finished::Stopped:
      // The run is to stop: the staged bytes and their checkpoint stay for the next one.
      stopped_ = true;
      return false;
    case EntryWriter::Finished::KeptBytesDiffer:
      resumeFailed_ = true;
      return false;
    case EntryWriter::Finished::WrongContent:
      if (Adopted() && resumed_) {
        // Bytes kept from before did not fit what followed: fetched again from the start.
        resumeFailed_ = true;
        return false;
      }
      if (Adopted()) checkpoint_.reset();
      // The file is wrong: it never replaces the installed one, and the run cannot end as
      // a success.
      display_.Notify(Notice{messages::kHashesMismatch, ShownPath(finished.path), platform::MbIcon::Error});
      digestMismatch_ = true;
      break;
    case EntryWriter::Finished::NotPlaced:
      if (Adopted()) checkpoint_.reset();
      display_.Notify(WriteFailureNotice(display_.Text(StatusTextId::FileInUse), platform::PathToUtf8(writer.Target()),
                                         platform::Error{"", outcome.errnum, outcome.systemCode},
                                         platform::MbIcon::Error));
      return false;
    case EntryWriter::Finished::Placed:
      if (Adopted()) checkpoint_.reset();
      break;
  }
  // Move on. Only the end marker ends the phase: a listed entry whose size is unknown
  // (0) still has its stream in the sequence.
  ++cursor_;
  if (AtEndMarker()) return true;
  return OpenEntry(/*first=*/false);
}

void DecodePhase::DecodeFailed(int code) {
  Abort();
  ShowDecodeError(code);
}

size_t DecodePhase::Write(const char* data, size_t size) {
  if (size == 0 || cursor_ >= entries_.size()) return 0;
  // The phase's first bytes open its first entry.
  if (received_ == 0 && !writer_ && !AtEndMarker() && !OpenEntry(/*first=*/!continues_)) return 0;
  return parallel_ ? ConsumeParallel(data, size) : Consume(data, size);
}

size_t DecodePhase::Consume(const char* data, size_t n) {
  StreamSink::Consumed consumed = serial_.Consume(data, n);
  received_ += consumed.counted;
  if (consumed.serverText) {
    notBzip2_ = true;
    serverText_ = std::move(*consumed.serverText);
  }
  if (consumed.restartFailed) fault_ = RunError::Unexpected(messages::kDecoderRestartFailed);
  if (!consumed.all) return 0;
  UpdateDisplay();
  return n;
}

size_t DecodePhase::ConsumeParallel(const char* data, size_t n) {
  const std::optional<size_t> decoded = parallel_->Consume(data, n);
  if (!decoded) return ParallelFailed();
  if (Adopted()) {
    // A reply that goes over bytes counted before counts only what lies beyond them.
    entryReached_ += static_cast<int64_t>(n);
    received_ = std::max(received_, entryBase_ + entryReached_);
  } else {
    received_ += static_cast<int64_t>(*decoded);
  }
  UpdateDisplay();
  return n;
}

// The parallel decoder stopped: as the serial loop does in the piece where it fails.
size_t DecodePhase::ParallelFailed() {
  ParallelStreamSink& reply = *parallel_;
  reply.MarkFailed();
  const std::optional<bzip2::SerialFailure> failure = reply.Failure();
  if (!failure) return 0;  // stopped by a write or file failure, already shown
  if (reply.Resumed() && Adopted()) {
    // What followed the kept bytes does not decode from there (a stale or damaged record,
    // a server that sent other bytes): the caller starts the file over, silently.
    resumeFailed_ = true;
    Abort();
    return 0;
  }
  const bzip2::SerialFailure& shown = *failure;
  if (!Adopted()) received_ = replyStart_ + static_cast<int64_t>(shown.received);
  // Bytes after the one entry a reply was asked for are no part of it: the reply's text,
  // like one that is not bzip2 where a stream should start.
  const bool afterItsEntry = shown.code == BZ_PARAM_ERROR && reply.OneEntryEnded();
  if (shown.code == BZ_DATA_ERROR_MAGIC || afterItsEntry) {
    // Not bzip2 where a stream should start: a file whose streams were all there is
    // complete; nothing of the next entry's stream was taken in, and the serial
    // decompressor stands ready for it in a new request.
    if (reply.EndPending()) {
      reply.ClearEndPending();
      if (!EntryEnded()) return 0;
    }
    notBzip2_ = true;
    serverText_ = shown.fromFailingCall;
    parallel_.reset();
    return 0;
  }
  if (shown.code != BZ_PARAM_ERROR) {
    Abort();
    serial_.EndStream();
  }
  ShowDecodeError(shown.code);
  return 0;
}

// The file bar of an entry in a reply of many decoded on several cores: the reply's bytes
// from its stream's start on have arrived, up to its listed compressed size (the bytes
// beyond belong to the entries after it, which the workers decode meanwhile).
int64_t DecodePhase::ParallelFilePosition() const {
  const int64_t arrived = static_cast<int64_t>(parallel_->StreamInput());
  if (AtEndMarker()) return arrived;
  return std::min(arrived, std::max<int64_t>(entries_[cursor_].size, 0));
}

// A decoding failure: the box names the file and the error, never the data.
void DecodePhase::ShowDecodeError(int code) {
  const std::string file = AtEndMarker() ? std::string() : entries_[cursor_].path;
  display_.Notify(Notice{file.empty() ? DecodeErrorText(code) : file + ": " + DecodeErrorText(code),
                         messages::kDecodeErrorCaption + std::to_string(code), platform::MbIcon::None});
}

void DecodePhase::UpdateDisplay() {
  const int64_t filePosition = Adopted() ? entryReached_
                               : parallel_ ? ParallelFilePosition()
                                           : static_cast<int64_t>(serial_.EntryInputBytes());
  display_.report.SetTotalPosition(received_)
      .SetFilePosition(filePosition)
      .SetSizeText(SizeText(received_, totalBytes_));
  const int64_t now = platform::QueryPerformanceCounter();
  if (now - speed_.lastTick > speed_.frequency) {
    double seconds = static_cast<double>(now - speed_.lastTick) / static_cast<double>(speed_.frequency);
    double speed = static_cast<double>(received_ - speed_.receivedAtLastTick) / seconds;
    display_.report.SetSpeedText(SpeedText(speed));
    speed_.lastTick = now;
    speed_.receivedAtLastTick = received_;
  }
  display_.Apply();
}

}  // namespace units
