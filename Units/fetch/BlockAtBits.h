// One bzip2 block of a published file decoded on its own from its bits, fetched by
// range: the bits must hold a block magic where the index says the block starts, decode
// as one whole block that ends exactly where the index says, and give the recorded
// number of bytes with the recorded block CRC and SHA-256. A block that fails any of
// these is refused, never written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Units/bzip2/BlockDecoder.h"
#include "platform/Status.h"
#include "platform/digest/Sha256.h"

namespace units {

// Where a block lies in the .bz2 and what it decodes to, as the index records it.
struct BlockRecord {
  uint64_t bitOffset = 0;  // of its 48-bit block magic, from the file's first bit
  uint64_t bitLength = 0;  // from the magic to the end of its last symbol
  uint32_t crc = 0;        // bzip2's block CRC of its decoded bytes
  uint64_t length = 0;     // decoded bytes
  platform::Sha256Digest sha256{};
};

// The bytes of the .bz2 that hold the block's bits.
inline uint64_t FirstByteOf(const BlockRecord& block) { return block.bitOffset / 8; }
inline uint64_t EndByteOf(const BlockRecord& block) { return (block.bitOffset + block.bitLength + 7) / 8; }

// Decodes `block` of a stream of block size `level` (1..9) from `bytes`, the .bz2's bytes
// from byte `firstByte` on, into `out` (replaced). The error says what did not fit.
platform::Result<void, std::string> DecodeBlockAt(std::string_view bytes, uint64_t firstByte, const BlockRecord& block,
                                                  int level, bzip2::BlockWorkspace& workspace, std::string& out);

}  // namespace units
