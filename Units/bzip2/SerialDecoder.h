// Decodes one bzip2 stream as its bytes arrive, in pieces of any size, on the calling
// thread, with our BlockDecoder; used like libbzip2's BZ2_bzDecompress and with exactly
// its outcome: the same decoded bytes, BZ_STREAM_END after the same input byte (the input
// after it is left in next_in/avail_in), and a failure with the same result code after
// the same input byte.
//
// The stream header and the markers are read as libbzip2 reads them, byte by byte. A
// block's bits are gathered until BlockDecoder can read the block to its end; the bytes
// that follow it stay with the caller until the block's output has been handed out, as
// libbzip2 leaves them. Whenever a call returns with a block still incomplete, the bits
// so far have been checked, so that a damaged block fails in the call that brought the
// failing byte. That check decodes the gathered bits again; when a block comes in many
// small pieces, the checks would cost more than they save, and the block (with the rest
// of the stream) goes to libbzip2 instead.
//
// Whatever does not decode as expected (a damaged block, a wrong CRC, no marker where one
// must be) is handed to libbzip2 from the start of the block: a lead-in block puts it at
// the same bit phase with the same combined CRC (BlockRepack.h), the bytes already
// delivered are dropped, and libbzip2 finds and reports the failure. Memory stays
// bounded: one block's compressed bits, one block's transformed bytes, and the tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Units/bzip2/BlockDecoder.h"
#include "Units/bzip2/BlockScanner.h"
#include "Units/bzip2/Decompressor.h"

namespace units::bzip2 {

class SerialDecoder {
 public:
  SerialDecoder();
  ~SerialDecoder();
  SerialDecoder(const SerialDecoder&) = delete;
  SerialDecoder& operator=(const SerialDecoder&) = delete;

  // As in bz_stream: the input not taken in yet and the room for output.
  const char* next_in = nullptr;
  unsigned avail_in = 0;
  char* next_out = nullptr;
  unsigned avail_out = 0;

  // A fresh stream; next_in and avail_in stay. The tables are kept from stream to stream.
  void Start();
  // As BZ2_bzDecompress: BZ_OK (all input taken in, or the output room is used up),
  // BZ_STREAM_END, or the failure (BZ_DATA_ERROR_MAGIC, BZ_DATA_ERROR, ...). After a
  // stream end or a failure, only Start goes on.
  int Decompress();
  // Input bytes of the stream taken in so far.
  uint64_t totalIn() const { return taken_; }
  // libbzip2 took the current stream over (from a block that did not decode as expected,
  // or that came in too many small pieces).
  bool handedOver() const { return handedOver_; }

 private:
  enum class Stage { Header, Marker, Block, Produce, Replay, Ended };

  // ReadBlock's answer when the block was read to its end and the call goes on.
  static constexpr int kBlockRead = 1 << 10;

  bool Gather(uint64_t upTo);
  int ReadBlock();
  int StartReplay(uint64_t delivered);
  int Replay();
  int Finish(int result);

  Stage stage_ = Stage::Header;
  int level_ = 9;
  bool handedOver_ = false;
  uint64_t taken_ = 0;         // stream bytes taken in; held_ ends there
  uint64_t callStart_ = 0;     // taken_ when the current call began
  uint64_t expectAt_ = 0;      // stream bit where the next block magic or end marker starts
  uint32_t combined_ = 0;      // combined CRC of the blocks so far
  std::vector<uint8_t> held_;  // stream bytes [heldBase_, taken_): from expectAt_'s byte on
  uint64_t heldBase_ = 0;
  uint64_t scannedTo_ = 0;     // stream byte up to which the current block was searched for its end
  uint64_t checkedBits_ = 0;   // bits decoded again by the current block's checks
  uint64_t blockStart_ = 0;    // stream bit of the magic of the block being produced
  std::vector<Magic> found_;

  BlockWorkspace workspace_;
  BlockDecoder block_;

  // Libbzip2 going on from the start of a block: first the lead-in and the held bytes,
  // then the caller's input; its first `skip_` output bytes were delivered already.
  Decompressor replay_;
  std::vector<uint8_t> pending_;
  size_t pendingAt_ = 0;
  uint64_t skip_ = 0;
  std::unique_ptr<char[]> scratch_;
};

}  // namespace units::bzip2
