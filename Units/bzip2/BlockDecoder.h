// Decodes one bzip2 block on its own: the Huffman-coded symbols, the move-to-front and
// zero-run stages, the inverse Burrows-Wheeler transform and the final run-length stage,
// with the block's CRC.
//
// It behaves as libbzip2 does on the same bits, whatever they hold: the same decoded
// bytes, the same verdict, and for a block that is not valid the same number of bits
// taken in when libbzip2 gives up (so a caller can report the failure at the same input
// byte). Every count and index read from the input is checked before it is used.
//
// Reading is split from producing the bytes: Read takes the block's bits and leaves the
// block's transformed bytes (at most 900,000) in the decoder; Produce then hands out the
// decoded bytes in pieces of any size, so that a block that expands a lot need not be
// held whole. The large tables that only Read needs live in a Workspace, which a thread
// keeps for every block it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace units::bzip2 {

// What Read found.
enum class BlockRead : uint8_t {
  Decoded,    // the symbols were read up to the end-of-block code; Produce gives the bytes
  DataError,  // the bits are no valid block; failBit() tells where libbzip2 gives up
  NeedInput,  // the block goes on past the bits given
};

// Tables for Read, reused from block to block (about 5 MB for a block of 900,000).
class BlockWorkspace {
 public:
  BlockWorkspace();
  ~BlockWorkspace();
  BlockWorkspace(const BlockWorkspace&) = delete;
  BlockWorkspace& operator=(const BlockWorkspace&) = delete;

  struct Tables;
  std::unique_ptr<Tables> tables;
};

class BlockDecoder {
 public:
  BlockDecoder();
  ~BlockDecoder();
  BlockDecoder(BlockDecoder&&) noexcept;
  BlockDecoder& operator=(BlockDecoder&&) noexcept;

  // Reads the block whose 48-bit block magic ends at bit `bit` (its stored CRC comes
  // next) of `data`, `size` bytes whose bit 0 is the most significant bit of data[0]. Only
  // bits before `limitBit` are input. `level` (1..9) is the stream's block size in units
  // of 100,000 bytes.
  BlockRead Read(const uint8_t* data, size_t size, uint64_t bit, uint64_t limitBit, int level,
                 BlockWorkspace& workspace);

  // After Decoded: the first bit after the end-of-block code.
  uint64_t endBit() const { return endBit_; }
  // After DataError: the bits taken in (counted like `bit`) when libbzip2 reports it.
  uint64_t failBit() const { return failBit_; }
  // The CRC stored in the block's header (valid once Read got past it).
  uint32_t storedCrc() const { return storedCrc_; }
  bool randomised() const { return randomised_; }

  // After Decoded: writes up to `capacity` further decoded bytes to `out` and returns
  // how many. Returns 0 only when the block is complete (or capacity is 0).
  size_t Produce(char* out, size_t capacity);
  bool done() const { return done_; }
  // Once done: whether the block is sound, its last run neither cut short (libbzip2 then
  // fails after writing the run) nor its CRC wrong.
  bool valid() const { return done_ && !cutRun_ && ~crc_ == storedCrc_; }
  // Once done: the CRC of every byte produced.
  uint32_t crc() const { return ~crc_; }
  // Decoded bytes produced so far.
  uint64_t produced() const { return produced_; }

 private:
  BlockRead Fail(uint64_t at, uint64_t limitBit);
  void Walk(BlockWorkspace::Tables& tables, uint32_t origPtr);

  // Before the inverse transform: the last column of the sorted rotations; after it:
  // the block's bytes before the final run-length stage, plus one byte read past the
  // end (what libbzip2 takes as the length of a run cut short).
  std::vector<uint8_t> bytes_;
  uint32_t length_ = 0;
  uint64_t endBit_ = 0;
  uint64_t failBit_ = 0;
  uint32_t storedCrc_ = 0;
  bool randomised_ = false;

  // The final run-length stage.
  uint32_t next_ = 0;       // next byte of bytes_ to take
  uint32_t runLeft_ = 0;    // copies of last_ still to write
  int last_ = -1;           // the byte the current run repeats
  int same_ = 0;            // how often it came in a row (4: a length byte follows)
  bool cutRun_ = false;
  bool done_ = true;
  uint32_t crc_ = ~0u;
  uint64_t produced_ = 0;
};

}  // namespace units::bzip2
