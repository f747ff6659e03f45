// Turns one reply's bytes into entries on a few cores while the reply arrives: for a
// reply that brings one large file (its blocks decoded side by side), or a batch of
// small files (their streams decoded side by side). The decoder (bzip2/ParallelDecoder.h) hands the
// decoded bytes and the stream ends over in order, on the transfer's thread, inside
// Consume, Poll and Finish; the entries take them as from the serial sink (StreamSink.h),
// in pieces of kDecodedPiece bytes, so that a failure of theirs reads alike. The decoder
// finds a failure later than the serial loop would; the arrival log names the piece and
// the counts that the serial loop would have shown (Failure).
//
// A resumed reply carries the entry's compressed bytes from a block boundary on: a lead-in
// block that carries the stream CRC so far is put before them (ResumeFrom), its decoded
// bytes dropped, and the reply's offsets mapped onto the .bz2's own for the checkpoints.
// A reply of one entry's alone (`oneEntry`) admits no stream after that entry's: any
// byte after it fails with BZ_PARAM_ERROR, and OneEntryEnded tells.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "Units/bzip2/ArrivalLog.h"
#include "Units/bzip2/ParallelDecoder.h"
#include "Units/fetch/EntryStreams.h"
#include "Units/resume/ResumeRecord.h"

namespace units {

class ParallelStreamSink final : private bzip2::DecodeConsumer {
 public:
  ParallelStreamSink(EntryStreams& entries, bool oneEntry);

  // Before the first byte of a reply that brings the current entry's compressed bytes
  // from from.nextBit / 8 on.
  void ResumeFrom(const ResumePoint& from);
  bool Resumed() const { return resumed_; }

  // Takes the reply's next bytes. Nothing once decoding failed or was stopped; else how
  // many of them went on to the decoder (a resumed reply's first byte may be taken into
  // the lead-in).
  std::optional<size_t> Consume(const char* data, size_t n);
  // While the reply waits for bytes: delivers what the workers have finished meanwhile.
  bool Poll() { return decoder_.Poll(); }
  // The reply is complete: delivers the rest. False when decoding failed or was stopped;
  // a cut stream is no failure (AtStreamStart tells).
  bool Finish() { return decoder_.Finish(); }
  // Stops the workers promptly (also from inside one of the decoder's own calls).
  void Abort() { decoder_.Abort(); }

  // The failure as the serial loop would have shown it; nothing when decoding was
  // stopped by the entries (their reason is shown already) or has not failed.
  std::optional<bzip2::SerialFailure> Failure() const;
  // The reply has failed and its failure has been handled.
  bool Failed() const { return failed_; }
  void MarkFailed() { failed_ = true; }

  // As StreamSink's: a stream of the current entry ended before its listed size was
  // used up, and nothing after it has told yet whether another follows.
  bool EndPending() const { return streamEndPending_; }
  void ClearEndPending() { streamEndPending_ = false; }
  // The one entry of a `oneEntry` reply is complete.
  bool OneEntryEnded() const { return oneEntryEnded_; }
  // Every byte taken in belongs to complete streams.
  bool AtStreamStart() const { return decoder_.AtStreamStart(); }
  // Input bytes of the current stream so far.
  uint64_t StreamInput() const { return decoder_.StreamInput(); }

 private:
  bool Output(const char* data, size_t size) override;
  Next StreamEnd(uint64_t end) override;
  void BlockEnd(uint64_t nextBit, uint32_t streamCrc, int level) override;
  // The resumed reply's lead-in, and the bits of its first byte that belong to the
  // resumed block. Returns how many of `data`'s bytes it took; nothing when the decoder
  // refused it.
  std::optional<size_t> WriteLeadIn(const char* data, size_t n);

  EntryStreams& entries_;
  const bool oneEntry_;
  bool oneEntryEnded_ = false;
  bool streamEndPending_ = false;
  bool failed_ = false;
  std::optional<ResumePoint> resumeFrom_;  // set until the resumed reply's first byte
  bool resumed_ = false;
  uint64_t entryStart_ = 0;  // reply offset where the current entry's first stream began
  unsigned streamIndex_ = 0;  // of the current entry's streams
  int64_t bitShift_ = 0;      // .bz2 bit offset minus reply bit offset
  size_t skip_ = 0;           // decoded bytes of the synthetic lead-in still to drop
  bzip2::ArrivalLog arrivals_;
  bzip2::ParallelDecoder decoder_;  // last: it calls back into everything above
};

}  // namespace units
