// Compresses one input into one standard, single-stream bzip2 file, its blocks compressed
// on several threads at once.
//
// The input is cut into chunks that each fit one bzip2 block. Every chunk is compressed
// by libbzip2 on its own, as a stream of one block; the blocks are then copied bit by bit,
// in input order, between one stream header and one end marker, under the combined CRC
// that bzip2 computes from the block CRCs. The result is what a serial compressor might
// have written: any bzip2 decoder, including one that stops at the first end of stream,
// reads it back to the input.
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
  // Compresses what is left, waits for every chunk and writes the end of the stream.
  bool Finish();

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
  };
  struct Block {
    std::vector<Piece> pieces;
    std::string error;
  };
  static Block Compress(std::vector<uint8_t> chunk, int level);
  static std::string CompressPiece(const uint8_t* data, size_t size, int level, Block& into);

  bool StartChunk();
  bool EmitOldest();
  bool Emit(const Block& block);

  ParallelEncoderOptions options_;
  Sink sink_;
  std::vector<uint8_t> chunk_;
  std::deque<std::future<Block>> in_flight_;
  std::vector<uint8_t> pending_out_;  // whole output bytes not yet given to the sink
  BitWriter writer_{pending_out_};
  uint32_t combined_crc_ = 0;
  bool header_written_ = false;
  bool finished_ = false;
  std::string error_;
};

}  // namespace units::bzip2
