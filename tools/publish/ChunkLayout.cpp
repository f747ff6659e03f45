/*
 * Cuts a file's byte stream into chunks and gives the encoder one call per chunk, so that block i
 * of the stream holds chunk i. Write passes on each chunk the chunker completes and keeps the tail
 * in pending_ for the next call; Finish hands over what is left. Index pairs blocks and chunks by
 * position, and needs the encoder finished, since the digests arrive through its callbacks.
 */
#include "tools/publish/ChunkLayout.h"

#include <string>
#include <string_view>

#include "platform/digest/Sha256.h"

namespace publish {

ChunkLayout::ChunkLayout(units::bzip2::ParallelEncoder& encoder, units::chunks::ChunkerParameters parameters,
                         int level)
    : encoder_(encoder), parameters_(parameters), level_(level), chunker_(parameters) {}

bool ChunkLayout::Hand(const uint8_t* data, size_t size) {
  units::chunks::Chunk& chunk = chunks_->emplace_back(units::chunks::Chunk{handed_, static_cast<uint32_t>(size), {}});
  handed_ += size;
  return encoder_.WriteChunk(data, size, [chunks = chunks_, &chunk](const uint8_t* bytes, size_t length) {
    chunk.sha256 = platform::Sha256Of(std::string_view(reinterpret_cast<const char*>(bytes), length));
  });
}

bool ChunkLayout::Write(const uint8_t* data, size_t size) {
  // Read before Feed: cuts are offsets in the whole file, and subtracting this start turns them
  // into positions in `data`. With 1000 bytes fed earlier and cuts at 1300 and 1900, the ends are
  // 300 and 900.
  const uint64_t start = chunker_.offset();
  cuts_.clear();
  chunker_.Feed({data, size}, cuts_);
  size_t used = 0;  // bytes of `data` handed on
  for (const uint64_t cut : cuts_) {
    const size_t end = static_cast<size_t>(cut - start);
    bool handed = false;
    // Only the first cut of a call can find pending bytes. If 200 wait and the ends are 300 and
    // 900, the first chunk joins 200 + 300 = 500 bytes, and the second goes straight from `data`
    // with 600.
    if (pending_.empty()) {
      handed = Hand(data + used, end - used);
    } else {
      pending_.insert(pending_.end(), data + used, data + end);
      handed = Hand(pending_.data(), pending_.size());
      pending_.clear();
    }
    if (!handed) return false;
    used = end;
  }
  pending_.insert(pending_.end(), data + used, data + size);
  return true;
}

bool ChunkLayout::Finish() {
  cuts_.clear();
  chunker_.Finish(cuts_);
  // Nothing is pending for an empty file or one whose last cut fell on its end; returning here
  // avoids handing on an empty chunk.
  if (pending_.empty()) return true;
  const bool handed = Hand(pending_.data(), pending_.size());
  pending_.clear();
  return handed;
}

platform::Result<units::chunks::ChunkIndex> ChunkLayout::Index(uint64_t compressedSize) const {
  const std::vector<units::bzip2::EncodedBlock>& blocks = encoder_.blocks();
  const std::deque<units::chunks::Chunk>& chunks = *chunks_;
  // Checked before the loop, which uses one index for both containers.
  if (blocks.size() != chunks.size()) {
    return platform::Error{"the encoder made " + std::to_string(blocks.size()) + " blocks of " +
                           std::to_string(chunks.size()) + " chunks"};
  }
  units::chunks::ChunkIndex index;
  index.chunking = parameters_;
  index.level = level_;
  index.uncompressedSize = handed_;
  index.compressedSize = compressedSize;
  index.blocks.reserve(blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].inputLength != chunks[i].length) return platform::Error{"a block does not hold its chunk"};
    index.blocks.push_back(units::chunks::IndexBlock{chunks[i].offset, chunks[i].length, blocks[i].crc,
                                                     blocks[i].bitOffset, blocks[i].bitLength, chunks[i].sha256});
  }
  TRY(units::chunks::CheckChunkIndex(index));
  return index;
}

}  // namespace publish
