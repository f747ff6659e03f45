// The decode phase: every transfer except the update list is a sequence of bzip2
// streams, one per entry in list order, whatever the number of transfers that deliver
// it. The phase owns its entries and the cursor on them, and drives the pieces that do
// the work: as the transfers' sink it hands each reply to a stream sink (StreamSink.h,
// or ParallelStreamSink.h for a reply decoded on every core), which turns the bytes into
// entries; each entry is written by an EntryWriter (EntryWriter.h), which stages the
// file beside its target, runs the validators (MD5, SHA-256 when listed, the size bound,
// the kept bytes of a continued file) and renames it into place with its bits. The phase
// names what goes wrong, counts the bytes, moves the display, and keeps the checkpoints
// of a large file staged resumably.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Units/fetch/EntryStreams.h"
#include "Units/fetch/EntryWriter.h"
#include "Units/fetch/ParallelStreamSink.h"
#include "Units/fetch/StagedFile.h"
#include "Units/fetch/StreamSink.h"
#include "Units/fetch/Transfer.h"
#include "Units/list/File.h"
#include "Units/list/ListPath.h"
#include "Units/resume/ResumeRecord.h"
#include "Units/run/RunError.h"
#include "platform/BackgroundFlush.h"

namespace units {

class RunDisplay;

// The speed text's clock: it changes at most once a second.
struct SpeedMeter {
  int64_t frequency = 0;  // counter ticks per second
  int64_t lastTick = 0;
  int64_t receivedAtLastTick = 0;
};

class DecodePhase : public ByteSink, private EntryStreams {
 public:
  // `entries` is closed with one end marker when it has none. Targets resolve below
  // installDir.
  DecodePhase(std::vector<File> entries, std::string installDir, RunDisplay& display, int64_t totalBytes);
  ~DecodePhase() override;

  // The phase goes on from an earlier one (a batch decoded beside others): its first
  // entry opens as a later one does, without the phase's first display.
  void ContinuesPhase() { continues_ = true; }

  // The entry at `index` goes to `target` (absolute) instead of its list path.
  void RedirectTarget(size_t index, std::filesystem::path target);
  // Where the entry at `index` goes on disk; empty for a path that would lead outside the
  // installation folder.
  std::filesystem::path TargetOf(size_t index);

  // Sink of the transfers. The first block of the phase creates the first entry's staged
  // file; each stream end checks and places the file (with the bits FileMode.h decides)
  // and creates the next entry's; the end marker leaves nothing open. Returns `size` when every byte was handled, 0 to stop
  // the transfer. After a reply that is not bzip2 where a stream should start,
  // ReplyWasNotBzip2() is true, ServerText() holds the reply's text from that point,
  // Received() counts only the bytes used before it, and the entry stays ready for its
  // stream in a new request. A file whose digest (MD5, or SHA-256 when listed) differs
  // is named in a "Hashes mismatch!" box and never replaces the installed one; the
  // transfer goes on. A failure that stops the transfer (a file that cannot be created or
  // written, damaged data) is named in its box, through the display's noticeboard, when
  // it happens; the caller then reports the failed transfer. One the run cannot go on
  // from is kept in Fault() instead.
  size_t Write(const char* data, size_t size) override;

  // Before each request: forget what the previous reply said. With `parallel` (a reply
  // that brings one large file, or a batch of small ones), the reply's streams are
  // decoded on a few cores while it arrives, and EndReply must follow the transfer (also
  // after a failed one, with `complete` false: what had arrived whole is then placed). The reply of an adopted entry
  // (AdoptEntry) brings that entry alone: bytes after its last stream, whatever they are,
  // are kept as the reply's text (ReplyWasNotBzip2, ServerText) and stop the transfer; the
  // entry, complete and checked, is in place.
  void BeginReply(bool parallel = false);
  // After the transfer (`complete`: its body arrived whole): delivers what is still being
  // decoded, and finishes a file whose last stream ended with the reply. A file may hold
  // several streams: after a stream ends, a file that is not yet the listed one goes on
  // while its listed compressed size is not used up and the next bytes open a stream.
  // False when the reply fails here as the serial decoder would have failed while it
  // arrived (the transfer then counts as failed, with the same messages and counts); a
  // cut reply is no failure here (DeliveredUpTo tells).
  bool EndReply(bool complete = true);
  // While a reply decoded on every core waits for bytes: writes the blocks the workers
  // have finished meanwhile, so that the adopted entry's checkpoint keeps up.
  void Idle() override;
  // After a failed transfer: the entry whose stream had not completed leaves nothing
  // behind (an adopted entry's file stays for a later attempt); its installed file stays
  // as it was.
  void Abort();

  // A large entry fetched on its own is staged resumably, and its decoded bytes are
  // hashed with SHA-256 as well as MD5 whether the list gives a SHA-256 or not. Before a
  // request for the entry under the cursor, `file` (StagedFile::OpenResumable) becomes
  // its staged file. With `from`, its first from->written bytes are taken as the entry's
  // decoded bytes up to that block boundary: anything after them is dropped, the digests
  // go on from from's saved states, and the reply must go on from there
  // (BeginResumedReply). The kept bytes are read back on a thread of their own while the
  // reply arrives and must give the saved SHA-256 state's digest (KeptBytesCheck.h); the
  // finished entry waits for that. Like every staged file, it is not executable until it
  // is in place. `stopRequested` ends that reading (Stopped()).
  // States that cannot be restored, or that count other than from->written bytes, are
  // DoesNotMatch.
  enum class Adoption {
    Ready,
    DoesNotMatch,  // the file does not hold those bytes: start over (nothing shown)
    Failed,        // the file cannot be used; its box has been shown
  };
  Adoption AdoptEntry(StagedFile file, const std::optional<ResumePoint>& from,
                      const std::function<bool()>& stopRequested = {});
  // Before a reply that brings the adopted entry's compressed bytes from from.nextBit / 8
  // on: decoding continues at that block (the first block is repacked from its bit
  // offset behind a synthetic stream start that carries the stream CRC so far).
  void BeginResumedReply(const ResumePoint& from);
  // The last block boundary of the adopted entry's first stream whose bytes are written,
  // with the entry's digest states after exactly those bytes.
  const std::optional<ResumePoint>& Checkpoint() const { return checkpoint_; }
  // Told of every new checkpoint, on the transfer's thread.
  void OnCheckpoint(std::function<void(const ResumePoint&)> observer) { checkpointObserver_ = std::move(observer); }
  // The adopted entry's bytes and what continued them did not fit together (the kept
  // bytes are not those the saved digest states were taken over, the reply did not
  // decode, or the file came out with a wrong digest or past its listed size):
  // nothing was shown, and the entry is to be fetched again from its start.
  bool ResumeFailed() const { return resumeFailed_; }
  // The check of the adopted entry's kept bytes was not finished because the run is to
  // stop: its staged file and checkpoint stay, and the transfer counts as stopped.
  bool Stopped() const { return stopped_; }

  // An entry written without a reply of its stream (Units/fetch/KeptBlocks.h: blocks of a
  // local file copied, the others fetched by range), the one under the cursor. Begin
  // shows its start as its stream's first bytes would; Reached moves the bars to
  // `position` of its compressed bytes, `arrived` of which came over the network since
  // the last call (only they count for the speed). The count never goes back: a fetch of
  // the whole entry after a partial assembly goes on from where the bars stand. End takes
  // the finished writer as a stream end does: checks the file, puts it in place, moves
  // on; false as EntryEnded would stop the transfer.
  void BeginAssembly();
  void AssemblyReached(int64_t position, int64_t arrived);
  bool EndAssembly(EntryWriter writer);

  // The entries up to `next` have arrived completely, and nothing of the entry at `next`
  // has been taken in yet: a reply that ended here carried complete streams only.
  bool DeliveredUpTo(size_t next) const;
  bool DigestMismatchSeen() const { return digestMismatch_; }
  // The decompressor could not be started again: the run ends with this error, before
  // anything else is asked of the reply.
  const std::optional<RunError>& Fault() const { return fault_; }
  bool ReplyWasNotBzip2() const { return notBzip2_; }
  const std::string& ServerText() const { return serverText_; }
  int64_t Received() const { return received_; }
  int64_t TotalBytes() const { return totalBytes_; }

  const std::vector<File>& Entries() const { return entries_; }
  size_t Cursor() const { return cursor_; }
  // The entry being written, or nullptr at the end marker.
  const File* Current() const;

  SpeedMeter& Speed() { return speed_; }

 private:
  // The entries' side of the stream sinks (EntryStreams.h).
  bool AtEndMarker() const override;
  bool TakeDecoded(const char* data, size_t size) override;
  bool EntryGoesOn(uint64_t used) const override;
  bool EntryEnded() override;
  void DecodeFailed(int code) override;
  bool TakesCheckpoints() const override { return Adopted(); }
  void BlockEnded(uint64_t nextBit, uint32_t streamCrc, int level) override;

  bool OpenEntry(bool first);
  size_t Consume(const char* data, size_t size);
  size_t ConsumeParallel(const char* data, size_t size);
  size_t ParallelFailed();
  void ShowDecodeError(int code);
  void ShowTransferStart(const File& entry, bool first);
  void UpdateDisplay();
  int64_t ParallelFilePosition() const;
  bool Adopted() const { return adoptedIndex_ == cursor_; }

  std::vector<File> entries_;
  std::vector<std::filesystem::path> redirects_;
  std::string installDir_;
  FolderNames folderNames_;  // the phase's entries are distinct ignoring letter case
  RunDisplay& display_;
  StreamSink serial_{*this};
  std::optional<EntryWriter> writer_;  // the current entry's, from its opening to its end
  // The current reply's, when decoded on every core; declared after writer_, so that its
  // workers end before the file goes.
  std::unique_ptr<ParallelStreamSink> parallel_;
  platform::BackgroundFlush flush_;  // the run's final flush then finds little to write
  size_t cursor_ = 0;
  int64_t received_ = 0;
  int64_t replyStart_ = 0;  // received_ when the current reply began
  int64_t totalBytes_ = 0;
  bool digestMismatch_ = false;
  bool continues_ = false;
  std::optional<RunError> fault_;
  bool notBzip2_ = false;
  std::string serverText_;
  SpeedMeter speed_;
  // The adopted entry: its index, the phase's count when it began, how far into its
  // compressed bytes the replies have reached, and whether its bytes were resumed.
  size_t adoptedIndex_ = SIZE_MAX;
  int64_t entryBase_ = 0;
  int64_t entryReached_ = 0;
  bool resumed_ = false;
  bool resumeFailed_ = false;
  bool stopped_ = false;
  std::optional<ResumePoint> checkpoint_;
  std::function<void(const ResumePoint&)> checkpointObserver_;
};

}  // namespace units
