// What the stream sinks (StreamSink.h, ParallelStreamSink.h) ask of the entries their
// bzip2 streams decode into: the decode phase, which owns the entries and the cursor on
// them. Every transfer but the update list is a sequence of bzip2 streams, one per entry
// in list order (a file may hold several back to back); a sink finds the streams and
// their ends, and the entries decide what the bytes become.
#pragma once

#include <cstddef>
#include <cstdint>

namespace units {

// Decoded bytes reach the entries in pieces of at most this many bytes (the serial
// decoder's output buffer), whichever sink decodes them: a failed write names its piece.
inline constexpr size_t kDecodedPiece = 65536;

class EntryStreams {
 public:
  // The cursor stands on the end marker: no stream may follow.
  virtual bool AtEndMarker() const = 0;
  // The current entry's next decoded bytes. False stops the transfer (the reason is
  // shown or kept by the entries).
  virtual bool TakeDecoded(const char* data, size_t size) = 0;
  // A stream of the current entry has ended after `used` of its compressed bytes: true
  // when another stream of it may follow (the file is not yet the listed one and its
  // listed compressed size is not used up). The next bytes then tell.
  virtual bool EntryGoesOn(uint64_t used) const = 0;
  // The current entry is complete: it is checked and put in place, and the cursor moves
  // on (opening the next entry starts the serial sink on it from within this call).
  // False stops the transfer.
  virtual bool EntryEnded() = 0;
  // The serial decoder failed with libbzip2's `code` (BZ_PARAM_ERROR: bytes after the
  // last stream): the current entry's staged file, if any, goes and the failure is shown.
  virtual void DecodeFailed(int code) = 0;
  // The current entry takes checkpoints (a large file staged resumably): told of every
  // block boundary of its first stream by BlockEnded, in the .bz2's own bits.
  virtual bool TakesCheckpoints() const = 0;
  virtual void BlockEnded(uint64_t nextBit, uint32_t streamCrc, int level) = 0;

 protected:
  ~EntryStreams() = default;
};

}  // namespace units
