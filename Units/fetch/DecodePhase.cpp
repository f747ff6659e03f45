#include "Units/fetch/DecodePhase.h"

#include <bzlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "Units/list/FileMode.h"
#include "Units/list/ListPath.h"
#include "Units/resume/PrefixCheck.h"
#include "Units/run/RunDisplay.h"
#include "Units/fetch/StagedFile.h"
#include "Units/bzip2/ArrivalLog.h"
#include "Units/bzip2/BlockRepack.h"
#include "Units/bzip2/ParallelDecoder.h"
#include "Units/bzip2/SerialDecoder.h"
#include "platform/Clock.h"
#include "Units/run/Messages.h"
#include "platform/digest/Md5.h"
#include "platform/digest/Sha256.h"
#include "platform/Text.h"
#include "platform/Thread.h"

namespace units {
namespace {

constexpr size_t kOutputBufferSize = 65536;
constexpr uint64_t kFlushBatchBytes = 8 << 20;
// Workers decoding one large reply at most (see ParallelReply::DecoderOptions).
constexpr unsigned kMaxDecodeWorkers = 4;

// Four bytes that open a bzip2 stream: "BZh" and the block size digit.
bool BeginsStream(std::string_view bytes) {
  return bytes.size() >= 4 && bytes.substr(0, 3) == "BZh" && bytes[3] >= '1' && bytes[3] <= '9';
}

// Fewer than four bytes that may still turn out to open a stream.
bool MayBeginStream(std::string_view bytes) {
  return bytes.size() < 4 && std::string_view("BZh").substr(0, std::min<size_t>(bytes.size(), 3)) == bytes.substr(0, 3);
}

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

// The MD5 of what an entry decoded to, compared with the listed one.
class DigestCheck {
 public:
  void Update(const void* data, size_t size) { md5_.Update(data, size); }
  // Finishes the digest (and starts over for the next entry).
  bool Matches(const Md5Digest& listed) { return md5_.Final() == listed; }
  // What was written so far already is the listed file.
  bool MatchesSoFar(const Md5Digest& listed) const { return md5_.Peek() == listed; }
  // A continued file: the digest goes on from the one saved with its kept bytes.
  void GoOnFrom(platform::Md5 md5) { md5_ = std::move(md5); }
  const platform::Md5& Digest() const { return md5_; }

 private:
  platform::Md5 md5_;
};

// The SHA-256 of what an entry decoded to, when the list gives one: MD5 alone does not
// stop a file made to collide with the listed one. A large file staged resumably takes
// it always: its saved state ties the kept bytes on disk to the digests that go on.
class Sha256Check {
 public:
  Sha256Check(const std::optional<platform::Sha256Digest>& listed, bool always) : listed_(listed) {
    if (listed_ || always) sha256_.emplace();
  }
  void Update(const void* data, size_t size) {
    if (sha256_) sha256_->Update(data, size);
  }
  bool Matches() {
    if (!sha256_) return true;
    const platform::Sha256Digest digest = sha256_->Final();
    return !listed_ || digest == *listed_;
  }
  void GoOnFrom(platform::Sha256 sha256) { sha256_ = std::move(sha256); }
  // Taken for every entry staged resumably; nothing otherwise.
  const platform::Sha256* Digest() const { return sha256_ ? &*sha256_ : nullptr; }

 private:
  std::optional<platform::Sha256Digest> listed_;
  std::optional<platform::Sha256> sha256_;
};

}  // namespace

// The decompressor, the digest, the staged file and the output buffer of the entry the
// cursor stands on. The decompressor is our own (it ends every stream as libbzip2 does);
// its tables are kept from stream to stream.
struct DecodePhase::Decoder {
  bzip2::SerialDecoder stream;
  bool streamActive = false;
  DigestCheck digest;
  Sha256Check sha256{std::nullopt, false};
  std::optional<StagedFile> file;
  // A continued entry's kept bytes, read back against its saved SHA-256 state.
  std::unique_ptr<PrefixCheck> prefixCheck;
  std::unique_ptr<char[]> buffer{new char[kOutputBufferSize]};

  // A new entry: fresh digests (SHA-256 always with `resumable`) and decompressor.
  void StartEntry(const File& entry, bool resumable = false) {
    prefixCheck.reset();
    digest = DigestCheck();
    sha256 = Sha256Check(entry.sha256, resumable);
    finishedStreamsInput = 0;
    streamEndPending = false;
    carry.clear();
    StartStream();
  }
  // The input not taken in yet stays: the next stream may begin in the same block.
  int StartStream() {
    stream.Start();
    streamActive = true;
    return BZ_OK;
  }
  void EndStream() { streamActive = false; }
  uint64_t StreamInputBytes() const { return stream.totalIn(); }
  // Compressed bytes of the entry so far: its finished streams and the current one.
  uint64_t EntryInputBytes() const { return finishedStreamsInput + (streamActive ? StreamInputBytes() : 0); }

  // A file may hold several streams back to back: compressed bytes of those finished.
  uint64_t finishedStreamsInput = 0;
  // A stream of the entry has ended before its listed size was used up: the next bytes
  // tell whether another stream of it follows.
  bool streamEndPending = false;
  // Up to three bytes after such an end, too few to tell yet.
  std::string carry;
};

// A reply decoded on every core. The decoder delivers the decoded bytes and stream ends
// in order, on the transfer's thread, inside Write and EndReply; it finds a failure later
// than the serial loop would, and the arrival log names the piece and the counts that
// the serial loop would have shown.
class DecodePhase::ParallelReply final : public bzip2::DecodeConsumer {
 public:
  explicit ParallelReply(DecodePhase& phase) : phase_(phase), receivedBefore(phase.received_) {}

  bool Output(const char* data, size_t size) override {
    // A resumed reply's synthetic first block decodes to bytes that are no part of the file.
    const size_t dropped = std::min(size, skip);
    skip -= dropped;
    data += dropped;
    size -= dropped;
    // In the serial loop's pieces, so that a failed write reports alike.
    while (size > 0) {
      const size_t piece = std::min(size, kOutputBufferSize);
      if (!phase_.WriteDecoded(data, piece)) return false;
      data += piece;
      size -= piece;
    }
    return true;
  }
  Next StreamEnd(uint64_t end) override {
    // As in the serial loop: the file goes on while its listed compressed size is not
    // used up; a stream that follows is then its own. It is finished when the next entry's
    // stream begins or the reply ends (EndReply).
    if (phase_.FileGoesOn(end - entryStart_)) {
      phase_.decoder_->streamEndPending = true;
      ++streamIndex;
      return Next::Stream;
    }
    streamIndex = 0;
    entryStart_ = end;
    if (!phase_.FinishEntry(nullptr, 0)) return Next::Stop;
    // Another entry's stream may follow in the same reply, as in the serial loop.
    return phase_.AtEndMarker() ? Next::None : Next::Stream;
  }
  // Checkpoints are taken in an adopted entry's first stream, in the .bz2's own bits.
  void BlockEnd(uint64_t nextBit, uint32_t streamCrc, int level) override {
    if (!phase_.Adopted() || streamIndex != 0) return;
    ResumePoint point;
    point.nextBit = nextBit + bitShift;
    point.written = phase_.entryWritten_;
    point.streamCrc = streamCrc;
    point.level = level;
    phase_.NoteCheckpoint(std::move(point));
  }

  // A resumed reply: the stream's start and a lead-in block that carries the stream CRC
  // so far and ends at the resumed block's bit phase, then the reply's bits from that
  // block on (its first byte's leading bits belong to the block before). Returns how many
  // of `data`'s bytes the prefix took.
  size_t WritePrefix(const char* data, size_t n) {
    const ResumePoint from = *resumeFrom;
    resumeFrom.reset();
    const unsigned bitPhase = static_cast<unsigned>(from.nextBit % 8);
    const bzip2::LeadIn lead = bzip2::MakeLeadIn(from.level, bitPhase, from.streamCrc);
    std::vector<uint8_t> prefix;
    bzip2::BitWriter writer(prefix);
    lead.WriteTo(prefix, writer);
    size_t taken = 0;
    if (bitPhase != 0 && n > 0) {
      writer.Put(static_cast<uint8_t>(data[0]) & (0xFFu >> bitPhase), 8 - bitPhase);
      taken = 1;
    }
    writer.Flush();
    skip = lead.output;
    // Reply offsets map onto the .bz2's own: the prefix stands for its bytes before `from`.
    const uint64_t resumedAt = from.nextBit / 8 + taken;
    entryStart_ = prefix.size() - resumedAt;  // wraps: end - entryStart_ is the .bz2 offset
    bitShift = (static_cast<int64_t>(resumedAt) - static_cast<int64_t>(prefix.size())) * 8;
    arrivals.Add(std::string_view(reinterpret_cast<const char*>(prefix.data()), prefix.size()));
    if (!decoder.Write(reinterpret_cast<const char*>(prefix.data()), prefix.size())) return SIZE_MAX;
    return taken;
  }

 private:
  DecodePhase& phase_;
  uint64_t entryStart_ = 0;  // reply offset where the current entry's first stream began
  unsigned streamIndex = 0;  // of the current entry's streams
  int64_t bitShift = 0;      // .bz2 bit offset minus reply bit offset
  size_t skip = 0;           // decoded bytes of the synthetic lead-in still to drop

 public:
  std::optional<ResumePoint> resumeFrom;  // set until the resumed reply's first byte
  bool resumed = false;

 public:
  const int64_t receivedBefore;  // the phase's count when the reply began
  bool failed = false;           // the reply has failed and shown it
  bzip2::ParallelDecoder decoder{*this, DecoderOptions()};
  bzip2::ArrivalLog arrivals;

 private:
  // One worker per core this run may use, and no more than kMaxDecodeWorkers: each
  // holds about 10 MiB of blocks in flight, and beyond that many the reply's one writer,
  // which hashes and writes every byte in order, is slower than the workers anyway (on
  // 15 cores the fetch of 150 MB takes 0.40 s with 4 workers and with 15).
  static bzip2::ParallelDecoderOptions DecoderOptions() {
    bzip2::ParallelDecoderOptions options;
    options.workers = std::min(platform::ProcessorCount(), kMaxDecodeWorkers);
    return options;
  }
};

DecodePhase::DecodePhase(std::vector<File> entries, std::string installDir, RunDisplay& display,
                         int64_t totalBytes)
    : entries_(std::move(entries)),
      installDir_(std::move(installDir)),
      display_(display),
      decoder_(std::make_unique<Decoder>()),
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
  if (parallel) parallel_ = std::make_unique<ParallelReply>(*this);
}

bool DecodePhase::EndReply(bool complete) {
  Decoder& d = *decoder_;
  if (parallel_) {
    if (parallel_->failed) return false;
    if (!parallel_->decoder.Finish()) {
      ParallelFailed();
      return false;
    }
    if (!complete || !d.streamEndPending || !parallel_->decoder.AtStreamStart()) return true;
    d.streamEndPending = false;
    return FinishEntry(nullptr, 0);
  }
  // The reply ended right after a stream of an entry whose listed size was not used up:
  // no further stream of it follows, so it is complete. Bytes kept to tell are a cut.
  if (!complete || !d.streamEndPending) return true;
  if (!d.carry.empty()) return false;
  d.streamEndPending = false;
  return FinishEntry(nullptr, 0);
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
  decoder_->file.reset();
  if (entry.mode >= 0) {
    if (platform::Status moded = file.SetMode(ModeToApply(entry.mode)); !moded) {
      display_.Notify(WriteFailureNotice(display_.Text(StatusTextId::FileInUse), file.Target().string(),
                                         moded.error().errnum, platform::MbIcon::None));
      return Adoption::Failed;
    }
  }
  decoder_->StartEntry(entry, /*resumable=*/true);
  entryWritten_ = 0;
  const uint64_t keep = from ? static_cast<uint64_t>(from->written) : 0;
  platform::Result<uint64_t> size = file.Size();
  if (!size || *size < keep || (entry.usize >= 0 && from && from->written > entry.usize)) return Adoption::DoesNotMatch;
  if (platform::Status rewound = file.Rewind(keep); !rewound) {
    display_.Notify(WriteFailureNotice(display_.Text(StatusTextId::FileInUse), file.Target().string(),
                                       rewound.error().errnum, platform::MbIcon::Error));
    return Adoption::Failed;
  }
  // The digests go on from the states saved with the kept bytes. Those bytes are read
  // back once, with SHA-256 alone, while the request goes out and the rest arrives: the
  // finished file counts only when they are the bytes the states were taken over.
  if (from) {
    std::optional<platform::Md5> md5 = platform::Md5::Restore(from->md5State);
    std::optional<platform::Sha256> sha256 = platform::Sha256::Restore(from->sha256State);
    if (!md5 || !sha256 || md5->BytesTaken() != keep || sha256->BytesTaken() != keep) return Adoption::DoesNotMatch;
    platform::Result<platform::FileHandle> reader = file.Reader();
    if (!reader) return Adoption::DoesNotMatch;
    const platform::Sha256Digest kept = sha256->Peek();
    decoder_->digest.GoOnFrom(std::move(*md5));
    decoder_->sha256.GoOnFrom(std::move(*sha256));
    decoder_->prefixCheck =
        std::make_unique<PrefixCheck>(std::move(*reader), keep, kept, stopRequested, from->sha256Marks);
  }
  decoder_->file.emplace(std::move(file));
  entryWritten_ = static_cast<int64_t>(keep);
  resumed_ = from.has_value();
  if (from) checkpoint_ = *from;

  const bool first = received_ == 0;
  display_.PrepareStatus(StatusTextId::Downloading, entry.path);
  display_.report.SetFilePosition(0).SetFileMax(entry.size);
  if (first) {
    display_.ShowTransferLabels(true);
    display_.report.SetSpeedText("");
    display_.Apply();
  }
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

void DecodePhase::BeginResumedReply(const ResumePoint& from) {
  BeginReply(/*parallel=*/true);
  parallel_->resumeFrom = from;
  parallel_->resumed = true;
}

void DecodePhase::NoteCheckpoint(ResumePoint point) {
  // The block's bytes have passed WriteDecoded, and nothing after them yet: the digests
  // stand at exactly `written` bytes.
  const platform::Sha256* sha256 = decoder_->sha256.Digest();
  const auto written = static_cast<uint64_t>(point.written);
  if (!sha256 || decoder_->digest.Digest().BytesTaken() != written || sha256->BytesTaken() != written) return;
  point.md5State = decoder_->digest.Digest().Save();
  point.sha256State = sha256->Save();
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
  if (parallel_ && !parallel_->failed) parallel_->decoder.Poll();
}

void DecodePhase::Abort() {
  // Stops the workers; they are gone with the next reply or the phase (this may run
  // inside one of the decoder's own calls).
  if (parallel_) parallel_->decoder.Abort();
  decoder_->prefixCheck.reset();  // its reader ends before the file goes
  decoder_->file.reset();  // its temporary file goes with it
}

bool DecodePhase::DeliveredUpTo(size_t next) const {
  // After a failure, the serial decompressor's state is the one the serial loop leaves.
  if (parallel_ && !parallel_->failed) return cursor_ == next && parallel_->decoder.AtStreamStart();
  return cursor_ == next && decoder_->carry.empty() && !decoder_->streamEndPending &&
         (!decoder_->streamActive || decoder_->StreamInputBytes() == 0);
}

// Creates the staged file of the entry under the cursor. A file that cannot be created
// is named with the system's reason (WriteFailureNotice): for the first entry of the
// phase with the error icon, for a later one without.
bool DecodePhase::OpenEntry(bool first) {
  const File& entry = entries_[cursor_];
  const std::string& path = entry.path;
  std::filesystem::path target = redirects_[cursor_];
  platform::Result<StagedFile> file = platform::Error{"", EACCES};
  if (!target.empty()) {
    file = StagedFile::Create(target);
  } else if (IsSafeListPath(path)) {  // never outside the installation folder
    target = InstallPath(installDir_, path, &folderNames_);
    file = StagedFile::Create(target);
  }
  const std::string shown = target.empty() ? ShownPath(path) : target.string();
  if (!file) {
    display_.Notify(WriteFailureNotice(display_.Text(StatusTextId::FileInUse), shown, file.error().errnum,
                                       first ? platform::MbIcon::Error : platform::MbIcon::None));
    return false;
  }
  if (entry.mode >= 0) {
    // Before the first byte: a file the list marks executable is never in place without it.
    if (platform::Status moded = file->SetMode(ModeToApply(entry.mode)); !moded) {
      display_.Notify(WriteFailureNotice(display_.Text(StatusTextId::FileInUse), shown, moded.error().errnum,
                                         platform::MbIcon::None));
      return false;
    }
  }
  decoder_->file.emplace(std::move(*file));
  decoder_->StartEntry(entry);
  entryWritten_ = 0;
  display_.PrepareStatus(StatusTextId::Downloading, path);
  display_.report.SetFilePosition(0).SetFileMax(entry.size);
  if (first) {
    display_.ShowTransferLabels(true);
    display_.report.SetSpeedText("");
    display_.Apply();
    speed_.receivedAtLastTick = 0;
  }
  return true;
}

// Takes `produced` decoded bytes of the current entry: digest, size bound, file.
bool DecodePhase::WriteDecoded(const char* data, size_t produced) {
  const File& entry = entries_[cursor_];
  entryWritten_ += static_cast<int64_t>(produced);
  if (entry.usize >= 0 && entryWritten_ > entry.usize) {
    if (Adopted() && resumed_) {
      resumeFailed_ = true;
      Abort();
      return false;
    }
    // More than the list says the file holds: whatever its digest, it is not that file.
    display_.Notify(Notice{messages::kLargerThanListed + std::to_string(entry.usize) + " bytes)!",
                           ShownPath(entry.path), platform::MbIcon::Error});
    Abort();
    return false;
  }
  if (decoder_->prefixCheck && decoder_->prefixCheck->Failed()) {
    // The kept bytes are not those the digests went on from: the file starts over.
    resumeFailed_ = true;
    Abort();
    return false;
  }
  decoder_->digest.Update(data, produced);
  decoder_->sha256.Update(data, produced);
  platform::Status written = decoder_->file->Write(data, produced);
  flush_.Written(produced);
  if (!written) {
    display_.Notify(WriteFailureNotice(display_.Text(StatusTextId::FileInUse), decoder_->file->Target().string(),
                                       written.error().errnum, platform::MbIcon::Error,
                                       messages::kWriteFailed + std::to_string(produced)));
    Abort();
    return false;
  }
  return true;
}

// The current entry's stream has ended with `produced` more bytes in the buffer: write
// them, check the file, put it in place and move on to the next entry. False stops the
// transfer.
bool DecodePhase::FinishEntry(const char* data, size_t produced) {
  if (!WriteDecoded(data, produced)) return false;
  decoder_->EndStream();
  decoder_->streamEndPending = false;
  const File& finished = entries_[cursor_];
  if (decoder_->prefixCheck) {
    // The digests below hold for the bytes on disk only once the kept bytes are known to
    // be those their saved states were taken over.
    const PrefixCheck::Outcome kept = decoder_->prefixCheck->Wait();
    decoder_->prefixCheck.reset();
    if (kept == PrefixCheck::Outcome::Stopped) {
      // The run is to stop: the staged bytes and their checkpoint stay for the next one.
      stopped_ = true;
      decoder_->file.reset();
      return false;
    }
    if (kept != PrefixCheck::Outcome::Matches) {
      decoder_->file->Discard();
      decoder_->file.reset();
      resumeFailed_ = true;
      return false;
    }
  }
  const bool md5Matches = decoder_->digest.Matches(finished.hash);
  const bool sha256Matches = decoder_->sha256.Matches();
  StagedFile file = std::move(*decoder_->file);
  decoder_->file.reset();
  const std::string finishedTarget = file.Target().string();
  if ((!md5Matches || !sha256Matches) && Adopted() && resumed_) {
    // Bytes kept from before did not fit what followed: fetched again from the start.
    file.Discard();
    resumeFailed_ = true;
    return false;
  }
  if (Adopted()) checkpoint_.reset();
  if (!md5Matches || !sha256Matches) {
    // The file is wrong: it never replaces the installed one, and the run cannot end as
    // a success.
    display_.Notify(Notice{messages::kHashesMismatch, ShownPath(finished.path), platform::MbIcon::Error});
    digestMismatch_ = true;
    file.Discard();
  } else if (platform::Status placed = file.Commit(); !placed) {
    display_.Notify(WriteFailureNotice(display_.Text(StatusTextId::FileInUse), finishedTarget, placed.error().errnum,
                                       platform::MbIcon::Error));
    return false;
  }
  // Move on. Only the end marker ends the phase: a listed entry whose size is unknown
  // (0) still has its stream in the sequence.
  ++cursor_;
  if (AtEndMarker()) return true;
  return OpenEntry(/*first=*/false);
}

size_t DecodePhase::Write(const char* data, size_t size) {
  if (size == 0 || cursor_ >= entries_.size()) return 0;
  return parallel_ ? ConsumeParallel(data, size) : Consume(data, size);
}

size_t DecodePhase::ConsumeParallel(const char* data, size_t n) {
  if (received_ == 0 && !decoder_->streamActive && !AtEndMarker()) {
    if (!OpenEntry(/*first=*/true)) return 0;
  }
  ParallelReply& reply = *parallel_;
  const size_t whole = n;
  if (reply.resumeFrom) {
    const size_t taken = reply.WritePrefix(data, n);
    if (taken == SIZE_MAX) return ParallelFailed();
    data += taken;
    n -= taken;
  }
  reply.arrivals.Add(std::string_view(data, n));
  if (n > 0 && !reply.decoder.Write(data, n)) return ParallelFailed();
  reply.arrivals.Forget(reply.decoder.Settled());
  if (Adopted()) {
    // A reply that goes over bytes counted before counts only what lies beyond them.
    entryReached_ += static_cast<int64_t>(whole);
    received_ = std::max(received_, entryBase_ + entryReached_);
  } else {
    received_ += static_cast<int64_t>(n);
  }
  UpdateDisplay();
  return whole;
}

// The parallel decoder stopped: as the serial loop does in the piece where it fails.
size_t DecodePhase::ParallelFailed() {
  ParallelReply& reply = *parallel_;
  reply.failed = true;
  if (!reply.decoder.failure()) return 0;  // stopped by a write or file failure, already shown
  if (reply.resumed && Adopted()) {
    // What followed the kept bytes does not decode from there (a stale or damaged record,
    // a server that sent other bytes): the caller starts the file over, silently.
    resumeFailed_ = true;
    Abort();
    return 0;
  }
  const bzip2::SerialFailure shown = reply.arrivals.Describe(*reply.decoder.failure());
  if (!Adopted()) received_ = reply.receivedBefore + static_cast<int64_t>(shown.received);
  if (shown.code == BZ_DATA_ERROR_MAGIC) {
    // Not bzip2 where a stream should start: a file whose streams were all there is
    // complete; nothing of the next entry's stream was taken in, and the serial
    // decompressor stands ready for it in a new request.
    if (decoder_->streamEndPending && !FinishEntry(nullptr, 0)) {
      reply.failed = true;
      return 0;
    }
    notBzip2_ = true;
    serverText_ = shown.fromFailingCall;
    parallel_.reset();
    return 0;
  }
  if (shown.code != BZ_PARAM_ERROR) {
    Abort();
    decoder_->EndStream();
  }
  ShowDecodeError(shown.code);
  return 0;
}

size_t DecodePhase::Consume(const char* data, size_t n) {
  Decoder& d = *decoder_;
  if (received_ == 0 && !d.streamActive && !AtEndMarker()) {
    if (!OpenEntry(/*first=*/true)) return 0;
  }
  bzip2::SerialDecoder& strm = d.stream;
  strm.next_in = data;
  strm.avail_in = static_cast<unsigned>(n);
  bool output_full = false;
  // A call that fills the whole buffer may leave decoded data inside the decompressor
  // although all input is taken: keep calling until it has room to spare.
  while (strm.avail_in > 0 || output_full) {
    if (d.streamEndPending) {
      const NextStream next = NextStreamOfEntry(data, n);
      if (next == NextStream::Stop) return 0;
      if (next == NextStream::Wait) break;  // kept to tell with the next block
    }
    if (!d.streamActive && AtEndMarker()) {
      if (strm.avail_in == 0) break;
      // Bytes after the last stream of the phase: nothing can take them.
      ShowDecodeError(BZ_PARAM_ERROR);
      return 0;
    }
    const unsigned remaining_before = strm.avail_in;
    strm.next_out = d.buffer.get();
    strm.avail_out = kOutputBufferSize;
    const int result = strm.Decompress();
    const size_t produced = kOutputBufferSize - strm.avail_out;
    output_full = strm.avail_out == 0;

    if (result == BZ_OK) {
      if (!WriteDecoded(d.buffer.get(), produced)) return 0;
      if (produced == 0 && strm.avail_in == remaining_before) break;  // nothing more to do
    } else if (result == BZ_STREAM_END) {
      output_full = false;
      // A file may hold more streams while its listed compressed size is not used up.
      if (!WriteDecoded(d.buffer.get(), produced)) return 0;
      const uint64_t used = d.finishedStreamsInput + d.StreamInputBytes();
      if (FileGoesOn(used)) {
        const char* rest = strm.next_in;
        const unsigned rest_size = strm.avail_in;
        d.EndStream();
        d.finishedStreamsInput = used;
        d.streamEndPending = true;
        strm.next_in = rest;
        strm.avail_in = rest_size;
      } else if (!EndOfStream(0)) {
        return 0;
      }
    } else if (result == BZ_DATA_ERROR_MAGIC) {
      KeepServerText(n, remaining_before);
      return 0;
    } else {
      Abort();
      d.EndStream();
      ShowDecodeError(result);
      return 0;
    }
  }
  received_ += static_cast<int64_t>(n);
  UpdateDisplay();
  return n;
}

// A stream of the current entry has ended after `used` compressed bytes of it. A file
// that already is the listed one is complete, whatever size the list gives (a file of one
// stream works as it always did); otherwise it may hold another stream while its listed
// compressed size is not used up.
bool DecodePhase::FileGoesOn(uint64_t used) const {
  const File& entry = entries_[cursor_];
  if (entry.size <= 0 || used >= static_cast<uint64_t>(entry.size)) return false;
  // A continued file's digest goes on from its saved state without waiting for the check
  // of its kept bytes: whichever way this goes, the file is finished through FinishEntry,
  // which waits for that check and starts the file over when it fails.
  return !decoder_->digest.MatchesSoFar(entry.hash);
}

// After a stream of the current entry ended before its listed size was used up, the
// next bytes decide: another stream of the entry (they open one), or the next entry.
DecodePhase::NextStream DecodePhase::NextStreamOfEntry(const char* data, size_t n) {
  Decoder& d = *decoder_;
  bzip2::SerialDecoder& strm = d.stream;
  std::string_view next(strm.next_in, strm.avail_in);
  std::string joined;
  if (!d.carry.empty()) {
    joined = d.carry + std::string(next.substr(0, 4));
    next = joined;
  }
  if (MayBeginStream(next)) {
    d.carry.assign(next);
    strm.next_in += strm.avail_in;
    strm.avail_in = 0;
    return NextStream::Wait;
  }
  const std::string carried = std::exchange(d.carry, std::string());
  if (BeginsStream(next)) {
    d.streamEndPending = false;
    if (d.StartStream() != BZ_OK) {
      fault_ = RunError::Unexpected(messages::kDecoderRestartFailed);
      return NextStream::Stop;
    }
  } else {
    // The entry is complete: the next entry's stream starts here.
    const char* rest = strm.next_in;
    const unsigned rest_size = strm.avail_in;
    if (!FinishEntry(nullptr, 0)) return NextStream::Stop;
    strm.next_in = rest;
    strm.avail_in = rest_size;
    if (!carried.empty() && !AtEndMarker()) {
      // The bytes kept from the block before are no stream either: the reply's text
      // starts with them.
      notBzip2_ = true;
      serverText_ = carried + std::string(data, n);
      received_ -= static_cast<int64_t>(carried.size());
      return NextStream::Stop;
    }
    if (!carried.empty()) {
      ShowDecodeError(BZ_PARAM_ERROR);
      return NextStream::Stop;
    }
  }
  if (!carried.empty()) {
    // Feed the kept bytes to the new stream first: they are its header's start.
    const char* rest = strm.next_in;
    const unsigned rest_size = strm.avail_in;
    strm.next_in = carried.data();
    strm.avail_in = static_cast<unsigned>(carried.size());
    strm.next_out = d.buffer.get();
    strm.avail_out = kOutputBufferSize;
    if (strm.Decompress() != BZ_OK || strm.avail_in != 0) {
      Abort();
      d.EndStream();
      ShowDecodeError(BZ_DATA_ERROR);
      return NextStream::Stop;
    }
    strm.next_in = rest;
    strm.avail_in = rest_size;
  }
  return NextStream::Ready;
}

// A decoding failure: the box names the file and the error, never the data.
void DecodePhase::ShowDecodeError(int code) {
  const std::string file = AtEndMarker() ? std::string() : entries_[cursor_].path;
  display_.Notify(Notice{file.empty() ? DecodeErrorText(code) : file + ": " + DecodeErrorText(code),
                         messages::kDecodeErrorCaption + std::to_string(code), platform::MbIcon::None});
}

// The next entry's stream may follow in the same block; the fresh decompressor that
// FinishEntry starts must go on from where this one stopped reading.
bool DecodePhase::EndOfStream(size_t produced) {
  bzip2::SerialDecoder& strm = decoder_->stream;
  const char* rest = strm.next_in;
  const unsigned rest_size = strm.avail_in;
  if (!FinishEntry(decoder_->buffer.get(), produced)) return false;
  strm.next_in = rest;
  strm.avail_in = rest_size;
  return true;
}

// Not bzip2 where a stream should start: keep the reply's text for the caller, count the
// block's bytes used before it, and leave the entry ready for its stream to arrive in
// another reply.
void DecodePhase::KeepServerText(size_t block_size, unsigned remaining_before) {
  bzip2::SerialDecoder& strm = decoder_->stream;
  notBzip2_ = true;
  serverText_.assign(strm.next_in - (remaining_before - strm.avail_in), remaining_before);
  if (decoder_->StartStream() != BZ_OK) {
    fault_ = RunError::Unexpected(messages::kDecoderRestartFailed);
    return;
  }
  received_ += static_cast<int64_t>(block_size - remaining_before);
}

void DecodePhase::UpdateDisplay() {
  const int64_t filePosition = Adopted() ? entryReached_
                               : static_cast<int64_t>(parallel_ ? parallel_->decoder.StreamInput()
                                                                : decoder_->EntryInputBytes());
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
