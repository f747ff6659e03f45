/*
 * Tests the writer and the reader of the chunk index, the byte format that records where each
 * block of a file lies, both in the plain data and in the compressed bits. ThreeBlocks builds the
 * consistent index the tests start from: it must survive a round trip, then its fields are
 * altered, then its bytes. Altered fields go to the writer and are also patched into valid bytes
 * for the reader, so each side has to check the layout by itself.
 */
#include "Units/chunks/ChunkIndex.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/Endian.h"

namespace units::chunks {
namespace {

constexpr ChunkerParameters kSmall{1024, 4096, 12000};

// Three blocks as an encoder lays them out: bits from 32 on, the trailer and padding after.
ChunkIndex ThreeBlocks() {
  ChunkIndex index;
  index.chunking = kSmall;
  index.level = 1;
  // The second length is exactly the maximum and the third is under the minimum of 1024, which is
  // accepted for the last block alone.
  const uint32_t lengths[] = {5000, 12000, 700};
  // The odd 30001 makes the third block start at bit 32 + 9000 + 30001 = 39033, inside a byte.
  const uint64_t bits[] = {9000, 30001, 1500};
  uint64_t offset = 0, bit = 32;
  for (int i = 0; i < 3; ++i) {
    IndexBlock block;
    block.offset = offset;
    block.length = lengths[i];
    block.crc = 0x1000u + static_cast<uint32_t>(i);
    block.bitOffset = bit;
    block.bitLength = bits[i];
    block.sha256.fill(static_cast<uint8_t>(0xA0 + i));
    index.blocks.push_back(block);
    offset += lengths[i];
    bit += bits[i];
  }
  index.uncompressedSize = offset;
  // Adds the 80 bits after the last block and rounds up to whole bytes: the blocks end at bit
  // 40533, so 40613 bits take 5077 bytes.
  index.compressedSize = (bit + 80 + 7) / 8;
  return index;
}

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

TEST(ChunkIndex, WhatIsWrittenReadsBackTheSame) {
  const ChunkIndex index = ThreeBlocks();
  platform::Result<std::string> written = WriteChunkIndex(index);
  ASSERT_TRUE(written) << written.error().context;
  EXPECT_EQ(written->size(), kChunkIndexHeaderSize + 3 * kChunkIndexBlockSize);
  EXPECT_EQ(written->substr(0, 8), "BZ2CHIDX");
  platform::Result<ChunkIndex> read = ReadChunkIndex(Bytes(*written));
  ASSERT_TRUE(read) << read.error().context;
  EXPECT_EQ(*read, index);

  ChunkIndex empty;  // an empty file: the 14-byte empty stream, no blocks
  empty.chunking = kDefaultChunking;
  // 32 bits before the blocks and 80 after them with nothing between: 112 bits are 14 bytes.
  empty.compressedSize = 14;
  written = WriteChunkIndex(empty);
  ASSERT_TRUE(written) << written.error().context;
  read = ReadChunkIndex(Bytes(*written));
  ASSERT_TRUE(read) << read.error().context;
  EXPECT_EQ(*read, empty);
}

// Layouts no encoder writes: the writer refuses them, and the same bytes written by hand
// are refused by the reader.
TEST(ChunkIndex, InconsistentLayoutsAreRefused) {
  // Two rows aim at arithmetic that wraps: 2^61 bytes times 8 is 2^64, which is 0 in 64 bits, and
  // a bit length of 2^64 - 101 added to offset 39033 gives 38932, seemingly inside the file's
  // 40616 bits.
  struct Case {
    const char* name;
    std::function<void(ChunkIndex&)> change;
  } cases[] = {
      {"a gap between blocks", [](ChunkIndex& x) { x.blocks[1].offset += 1; }},
      {"overlapping blocks", [](ChunkIndex& x) { x.blocks[1].offset -= 1; }},
      {"an empty block", [](ChunkIndex& x) { x.blocks[2].length = 0; }},
      {"a block over the maximum", [](ChunkIndex& x) { x.blocks[1].length = 12001; }},
      {"a short block not last", [](ChunkIndex& x) { x.blocks[0].length = 1023; }},
      {"blocks short of the size", [](ChunkIndex& x) { x.uncompressedSize += 1; }},
      {"blocks past the size", [](ChunkIndex& x) { x.uncompressedSize -= 1; }},
      {"first bits not after the header", [](ChunkIndex& x) { x.blocks[0].bitOffset = 40; }},
      {"a gap between bits", [](ChunkIndex& x) { x.blocks[2].bitOffset += 1; }},
      {"a block too few bits", [](ChunkIndex& x) { x.blocks[0].bitLength = 79; }},
      {"a compressed size too short", [](ChunkIndex& x) { x.compressedSize -= 1; }},
      {"a compressed size too long", [](ChunkIndex& x) { x.compressedSize += 1; }},
      {"a compressed size that overflows bits", [](ChunkIndex& x) { x.compressedSize = uint64_t{1} << 61; }},
      {"a bit length past the file", [](ChunkIndex& x) { x.blocks[2].bitLength = ~uint64_t{0} - 100; }},
      {"level 0", [](ChunkIndex& x) { x.level = 0; }},
      {"a maximum over the block's capacity",
       [](ChunkIndex& x) { x.chunking.maxLength = MaxChunkLengthForLevel(1) + 1; }},
      {"a minimum over the average", [](ChunkIndex& x) { x.chunking.minLength = 4097; }},
  };
  const std::string valid = *WriteChunkIndex(ThreeBlocks());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkIndex index = ThreeBlocks();
    c.change(index);
    EXPECT_FALSE(WriteChunkIndex(index));
    // The same fault in the bytes: the fields written by hand over a valid index.
    std::string bytes = valid;
    // Overwrites width bytes in place, low byte first, so the index keeps its length.
    auto put = [&](size_t at, uint64_t value, int width) { platform::StoreLE(bytes.data() + at, value, width); };
    // Magic, version, block count, checksums and digests keep their valid values because no row
    // changes them; the refusal must then come from the layout.
    put(12, index.chunking.minLength, 4);
    put(16, index.chunking.averageLength, 4);
    put(20, index.chunking.maxLength, 4);
    put(24, static_cast<uint64_t>(index.level), 4);
    put(28, index.uncompressedSize, 8);
    put(36, index.compressedSize, 8);
    for (size_t i = 0; i < index.blocks.size(); ++i) {
      const size_t at = kChunkIndexHeaderSize + i * kChunkIndexBlockSize;
      put(at, index.blocks[i].offset, 8);
      put(at + 8, index.blocks[i].length, 4);
      put(at + 16, index.blocks[i].bitOffset, 8);
      put(at + 24, index.blocks[i].bitLength, 8);
    }
    EXPECT_FALSE(ReadChunkIndex(Bytes(bytes)));
  }
}

TEST(ChunkIndex, DamagedBytesAreRefused) {
  const std::string valid = *WriteChunkIndex(ThreeBlocks());
  // The valid count is 3, so one more or one fewer disagrees with the number of bytes that follow.
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
  } cases[] = {
      {"magic", [](std::string& b) { b[0] = 'b'; }},
      {"version", [](std::string& b) { b[8] = 2; }},
      {"count one more", [](std::string& b) { b[44] += 1; }},
      {"count one fewer", [](std::string& b) { b[44] -= 1; }},
      {"count beyond any index", [](std::string& b) { platform::StoreLE32(b.data() + 44, 0xFFFFFFFFu); }},
      {"a byte more", [](std::string& b) { b.push_back('\0'); }},
      {"level 10", [](std::string& b) { b[24] = 10; }},
  };
  for (const Case& c : cases) {
    std::string bytes = valid;
    c.damage(bytes);
    EXPECT_FALSE(ReadChunkIndex(Bytes(bytes))) << c.name;
  }
  // Tries every proper prefix, from no bytes to one byte short, including cuts exactly between two
  // records, where the count still says 3.
  for (size_t length = 0; length < valid.size(); ++length) {
    EXPECT_FALSE(ReadChunkIndex(Bytes(valid.substr(0, length)))) << "cut to " << length;
  }
  EXPECT_FALSE(ReadChunkIndex(std::vector<uint8_t>(kMaxChunkIndexSize + 1)));
}

}  // namespace
}  // namespace units::chunks
