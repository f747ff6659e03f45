// bzip2's CRC-32: polynomial 0x04C11DB7, most significant bit first, started at all ones
// and inverted at the end. Blocks carry it over their decoded bytes; a stream's combined
// CRC folds the block CRCs together.
#pragma once

#include <cstddef>
#include <cstdint>

namespace units::bzip2 {

// Runs the CRC register `crc` (not inverted) on over `size` bytes.
uint32_t CrcUpdate(uint32_t crc, const uint8_t* data, size_t size);
// The same for `count` copies of one byte.
uint32_t CrcUpdateRun(uint32_t crc, uint8_t byte, size_t count);

// The CRC of a whole block of decoded bytes.
inline uint32_t BlockCrc(const uint8_t* data, size_t size) { return ~CrcUpdate(~0u, data, size); }

// A stream's combined CRC after one more block.
inline uint32_t CombineCrc(uint32_t combined, uint32_t block) { return ((combined << 1) | (combined >> 31)) ^ block; }

}  // namespace units::bzip2
