// Content-defined cutting of a file into chunks that each fit one bzip2 block.
//
// A gear rolling hash runs over the uncompressed bytes (h = (h << 1) + gear[byte], so
// only the last 64 bytes count) and a chunk ends where the hash's top bits are all zero,
// as in FastCDC with normalised chunking: before the average length the test takes two
// bits more than log2(average), after it two bits fewer, which keeps most chunks near the
// average. No chunk is shorter than the minimum (save the file's last) or longer than the
// maximum. Since a cut depends only on the bytes just before it, an insertion or deletion
// moves only the cuts near it; further on, the cuts fall on the same bytes as before.
//
// The gear table is fixed: the same bytes and parameters give the same cuts on every
// machine and in every version that writes the same index version (ChunkIndex.h). The
// publisher cuts a file to lay out its blocks; a launcher cuts its own older copy with the
// parameters the index names, to find the blocks it already holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/Status.h"
#include "platform/digest/Sha256.h"

namespace units::chunks {

struct ChunkerParameters {
  uint32_t minLength = 0;
  uint32_t averageLength = 0;
  uint32_t maxLength = 0;

  friend bool operator==(const ChunkerParameters&, const ChunkerParameters&) = default;
};

// The most input bytes that one bzip2 block at `level` (1..9) is sure to hold: the block
// takes level * 100,000 - 19 bytes after the first run-length stage, which turns 4 equal
// bytes into 5 in the worst case. 719,984 at level 9.
uint32_t MaxChunkLengthForLevel(int level);

// What the publisher uses at bzip2 level 9: chunks of 64 KiB to 719,984 bytes, most of
// 128 to 200 KiB. Smaller blocks compress a little worse and let a launcher reuse more:
// between two releases of a game packed in one 191 MB archive, 64.4 % of the new .bz2 lay
// in blocks the old one had, for 1.4 % more compressed bytes than blocks of 900 KB
// (47.7 % and 0.35 % with an average of 512 KiB, 68.4 % and 2.3 % with 64 KiB).
inline constexpr ChunkerParameters kDefaultChunking{65'536, 131'072, 719'984};

// The shortest minimum the cutter accepts: the hash's window.
inline constexpr uint32_t kMinChunkLengthFloor = 64;

// Fails, saying why, unless kMinChunkLengthFloor <= min <= average <= max and max fits a
// block at `level` (MaxChunkLengthForLevel).
platform::Status CheckParameters(const ChunkerParameters& parameters, int level);

// Streaming cutter. Feed the input in pieces of any size; the cuts found are the same
// whatever the pieces.
class ContentChunker {
 public:
  // `parameters` must pass CheckParameters (for some level).
  explicit ContentChunker(ChunkerParameters parameters);

  // Takes the next piece of input and appends to `cuts` the end offset (counted from the
  // start of the input, exclusive) of every chunk that ends within it.
  void Feed(std::span<const uint8_t> piece, std::vector<uint64_t>& cuts);
  // The input is over: appends the end of the last chunk (the input's length) unless the
  // input ended exactly on a cut or was empty. The cutter then starts over at offset 0.
  void Finish(std::vector<uint64_t>& cuts);

  // Bytes fed so far.
  uint64_t offset() const { return offset_; }

 private:
  // Bytes of `data` up to and including the one after which the current chunk ends, or
  // `size` + 1 when it goes on past them; updates the hash and chunk length.
  size_t FindCut(const uint8_t* data, size_t size);

  ChunkerParameters parameters_;
  uint64_t strictMask_ = 0;  // before the average length
  uint64_t looseMask_ = 0;   // from the average length on
  uint64_t hash_ = 0;
  uint32_t length_ = 0;      // bytes of the current chunk so far
  uint64_t offset_ = 0;
};

// One chunk with the SHA-256 of its bytes.
struct Chunk {
  uint64_t offset = 0;
  uint32_t length = 0;
  platform::Sha256Digest sha256{};
};

// Cuts and hashes in one pass: what a launcher needs to recognise the blocks of an index
// in a file it holds.
class ChunkDigester {
 public:
  explicit ChunkDigester(ChunkerParameters parameters);

  // Appends every chunk that ends within `piece` to `done`.
  void Feed(std::span<const uint8_t> piece, std::vector<Chunk>& done);
  // Appends the last chunk, if any bytes are left; then starts over.
  void Finish(std::vector<Chunk>& done);

 private:
  void Close(uint64_t end, std::vector<Chunk>& done);

  ContentChunker chunker_;
  platform::Sha256 digest_;
  uint64_t chunkStart_ = 0;
  std::vector<uint64_t> cuts_;
};

// The cuts of a whole input held in memory.
std::vector<uint64_t> CutAll(std::span<const uint8_t> input, ChunkerParameters parameters);

}  // namespace units::chunks
