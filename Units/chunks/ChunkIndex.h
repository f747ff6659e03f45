// The chunk index PATH.bz2.idx: where each bzip2 block of PATH.bz2 lies, and what it
// decodes to, so that a launcher can fetch only the blocks it lacks (by HTTP range) and
// decode each on its own. The .bz2 file stays one ordinary bzip2 stream; the index sits
// beside it and is named, by its SHA-256, in the signed list (File::indexSha256).
//
// Layout, every integer little-endian:
//   magic        8 bytes  "BZ2CHIDX"
//   version      u32      1
//   chunking     u32 min, u32 average, u32 max    (ContentChunker's parameters)
//   level        u32      bzip2 block size, 1..9
//   usize        u64      the file's uncompressed length
//   csize        u64      the .bz2 file's length
//   count        u32      blocks
//   blocks       count records of 64 bytes:
//     u64 offset          first uncompressed byte
//     u32 length          uncompressed bytes
//     u32 crc             the block's CRC as stored in its header
//     u64 bitOffset       bit of the .bz2 where the block's 48-bit magic begins (bit 0 is
//                         the top bit of byte 0)
//     u64 bitLength       the block's bits, magic included, up to the next block's magic
//                         (or the end-of-stream magic)
//     32 bytes sha256     SHA-256 of the block's uncompressed bytes
//
// What the reader accepts, and so what the writer refuses to write: exactly that many
// bytes, at most kMaxChunkIndexSize; parameters that pass CheckParameters at the level;
// blocks that cover the uncompressed bytes in order without gap or overlap, each 1..max
// bytes long and, save the last, at least min; block bits that start right after the
// 4-byte stream header, follow one another without gap, and end where the stream's 80-bit
// trailer (end magic and combined CRC) plus at most 7 padding bits make up csize.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Units/chunks/ContentChunker.h"
#include "platform/Status.h"
#include "platform/digest/Sha256.h"

namespace units::chunks {

struct IndexBlock {
  uint64_t offset = 0;
  uint32_t length = 0;
  uint32_t crc = 0;
  uint64_t bitOffset = 0;
  uint64_t bitLength = 0;
  platform::Sha256Digest sha256{};

  friend bool operator==(const IndexBlock&, const IndexBlock&) = default;
};

struct ChunkIndex {
  ChunkerParameters chunking;
  int level = 9;
  uint64_t uncompressedSize = 0;
  uint64_t compressedSize = 0;
  std::vector<IndexBlock> blocks;

  friend bool operator==(const ChunkIndex&, const ChunkIndex&) = default;
};

inline constexpr uint32_t kChunkIndexVersion = 1;
inline constexpr size_t kChunkIndexHeaderSize = 8 + 4 + 12 + 4 + 8 + 8 + 4;
inline constexpr size_t kChunkIndexBlockSize = 64;
// The most blocks an index may list: 16 MiB of records, files up to about 180 GB.
inline constexpr uint32_t kMaxChunkIndexBlocks = 1u << 18;
inline constexpr size_t kMaxChunkIndexSize = kChunkIndexHeaderSize + size_t{kMaxChunkIndexBlocks} * kChunkIndexBlockSize;
// The extension of the index beside PATH.bz2.
inline constexpr char kChunkIndexSuffix[] = ".idx";

// The bytes of the .bz2 that hold one block's bits: what a range request fetches to
// decode that block on its own. The block's magic begins `magicBit` bits into byte
// `first`; with these bytes in `data`, BlockDecoder::Read(data, end - first,
// magicBit + 48, magicBit + bitLength, level, workspace) reads it
// (Units/bzip2/BlockDecoder.h).
struct BlockBytes {
  uint64_t first = 0;
  uint64_t end = 0;  // exclusive
  unsigned magicBit = 0;
};
BlockBytes BytesOf(const IndexBlock& block);

// Fails, saying what is wrong, unless `index` keeps every rule above.
platform::Status CheckChunkIndex(const ChunkIndex& index);

// The index's bytes; fails as CheckChunkIndex does.
platform::Result<std::string> WriteChunkIndex(const ChunkIndex& index);

// Reads an index, strictly: any fault (magic, version, size, a count or offset that does
// not fit, anything CheckChunkIndex refuses) fails with what it is.
platform::Result<ChunkIndex> ReadChunkIndex(std::span<const uint8_t> bytes);

}  // namespace units::chunks
