// Compresses one input into one standard, single-stream bzip2 file, its blocks compressed
// on several threads at once.
//
// The input is cut into chunks that each fit one bzip2 block. Every chunk is compressed
// by libbzip2 on its own, as a stream of one block; the blocks are then copied bit by bit,
// in input order, between one stream header and one end marker, under the combined CRC
// that bzip2 computes from the block CRCs. The result is what a serial compressor might
// have written: any bzip2 decoder, including one that stops at the first end of stream,
// reads it back to the input.
//
// A caller may also lay out the blocks itself (WriteChunk): each chunk it gives becomes
// exactly one block, so that a block can later be found, fetched and decoded on its own
// (Units/chunks/ChunkIndex.h). blocks() tells where each block landed. Consecutive
// chunks are compressed together by one thread, up to the input of one ordinary chunk,
// so that small chunks keep as many threads busy as large ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "Units/bzip2/BlockRepack.h"

namespace units::bzip2 {

struct ParallelEncoderOptions {
  int level = 9;         // bzip2 block size, 1..9 (100k units)
  unsigned workers = 2;  // chunks compressed at once
};

// One block of the output: where its bits lie and what it holds.
struct EncodedBlock {
  uint64_t bitOffset = 0;    // of its 48-bit block magic, bit 0 the top bit of output byte 0
  uint64_t bitLength = 0;    // magic included, up to the next block's magic or the end marker
  uint32_t crc = 0;          // as stored in the block's header
  uint32_t inputLength = 0;  // input bytes it holds

  friend bool operator==(const EncodedBlock&, const EncodedBlock&) = default;
};

class ParallelEncoder {
 public:
  // Receives finished output bytes in order; returns false to stop (the encoder then
  // fails with the sink's reason, which the sink keeps itself).
  using Sink = std::function<bool(const uint8_t* data, size_t size)>;

  ParallelEncoder(ParallelEncoderOptions options, Sink sink);
  ~ParallelEncoder();
  ParallelEncoder(const ParallelEncoder&) = delete;
  ParallelEncoder& operator=(const ParallelEncoder&) = delete;

  // Adds input. Blocks while `workers` chunks are being compressed. Returns false once a
  // failure has happened (see error()).
  bool Write(const uint8_t* data, size_t size);
  // Closes the input gathered by Write as a chunk (if any), then compresses `size` bytes
  // (at least 1) as a chunk of their own that must make exactly one block: it fails,
  // rather than splitting, when they do not fit one, which cannot happen for at most
  // MaxChunkLengthForLevel(level) bytes (Units/chunks/ContentChunker.h). Blocks like Write.
  // `alongside`, when given, runs on the compressing thread with the chunk's bytes before
  // they are compressed: work on the chunk (its digest) that need not hold up the caller.
  // It has run once the chunk's block reached the sink.
  using ChunkWork = std::function<void(const uint8_t* data, size_t size)>;
  bool WriteChunk(const uint8_t* data, size_t size, ChunkWork alongside = {});
  // Compresses what is left, waits for every chunk and writes the end of the stream.
  bool Finish();

  // Every block given to the sink so far, in output order; all of them after Finish.
  const std::vector<EncodedBlock>& blocks() const { return blocks_; }

  // Why Write or Finish returned false; empty while nothing failed.
  const std::string& error() const { return error_; }

  // Input bytes one chunk takes at `level`: one block's capacity less a margin, so that
  // almost every chunk fits a single block (one that does not is split in two).
  static size_t ChunkSize(int level);

 private:
  // One chunk's compressed form: normally one block, two when the chunk was split.
  struct Piece {
    std::vector<uint8_t> stream;  // a whole one-block bzip2 stream
    uint64_t begin = 0, end = 0;  // the block's bits within it, magic included
    uint32_t crc = 0;
    uint32_t inputLength = 0;
  };
  struct Block {
    std::vector<Piece> pieces;
    std::string error;
  };
  // What one thread compresses: input gathered by Write (no `lengths`: one chunk, split
  // in two if it must be), or consecutive chunks laid out by the caller, one block each.
  struct Task {
    std::vector<uint8_t> bytes;
    std::vector<size_t> lengths;
    std::vector<ChunkWork> alongside;
  };
  static Block Compress(Task task, int level);
  static std::string CompressChunk(const uint8_t* data, size_t size, int level, Block& into);
  static std::string CompressPiece(const uint8_t* data, size_t size, int level, Block& into);

  bool StartChunk();
  bool EmitOldest();
  bool Emit(const Block& block);

  ParallelEncoderOptions options_;
  Sink sink_;
  Task gathering_;  // the input of the next task
  std::deque<std::future<Block>> in_flight_;
  std::vector<uint8_t> pending_out_;  // whole output bytes not yet given to the sink
  BitWriter writer_{pending_out_};
  uint64_t flushed_bytes_ = 0;        // output bytes already given to the sink
  std::vector<EncodedBlock> blocks_;
  uint32_t combined_crc_ = 0;
  bool header_written_ = false;
  bool finished_ = false;
  std::string error_;
};

}  // namespace units::bzip2
