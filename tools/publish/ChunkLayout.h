// Lays out a large file's bzip2 blocks at content-defined cuts (Units/chunks/
// ContentChunker.h), one block per chunk, and builds the chunk index that says where each
// block lies and what it holds. The .bz2 stays one ordinary stream; the index lets a
// launcher fetch only the blocks whose content it lacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "Units/bzip2/ParallelEncoder.h"
#include "Units/chunks/ChunkIndex.h"
#include "Units/chunks/ContentChunker.h"
#include "platform/Status.h"

namespace publish {

class ChunkLayout {
 public:
  // Hands chunks to `encoder`, which must have been made for `level` and get no other
  // input; `parameters` must pass CheckParameters at that level.
  ChunkLayout(units::bzip2::ParallelEncoder& encoder, units::chunks::ChunkerParameters parameters, int level);

  // Takes the next bytes of the file. False once the encoder failed (its error()).
  bool Write(const uint8_t* data, size_t size);
  // Hands the last chunk to the encoder; the caller then finishes the encoder.
  bool Finish();

  // Once the encoder has finished, having written `compressedSize` bytes: the index of
  // its blocks. An error only if the encoder's blocks are not the chunks given.
  platform::Result<units::chunks::ChunkIndex> Index(uint64_t compressedSize) const;

 private:
  bool Hand(const uint8_t* data, size_t size);

  units::bzip2::ParallelEncoder& encoder_;
  units::chunks::ChunkerParameters parameters_;
  int level_;
  units::chunks::ContentChunker chunker_;
  std::vector<uint8_t> pending_;  // bytes of the chunk in progress
  std::vector<uint64_t> cuts_;
  // One per chunk handed on. Each digest is filled in on the compressing thread, so the
  // records stay where they are while more are added, and live on with a chunk still
  // being compressed when the layout goes first.
  std::shared_ptr<std::deque<units::chunks::Chunk>> chunks_ = std::make_shared<std::deque<units::chunks::Chunk>>();
  uint64_t handed_ = 0;  // bytes given to the encoder
};

}  // namespace publish
