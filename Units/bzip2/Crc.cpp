/*
 * Advances the CRC register eight bytes at a time through tables built at compile time, then byte
 * by byte for the remainder; runs of one repeated byte take the same path in 64-byte pieces.
 */
#include "Units/bzip2/Crc.h"

#include <array>
#include <cstring>

namespace units::bzip2 {
namespace {

// tables[k][b]: the register's change when byte b enters it followed by k zero bytes, so
// that eight bytes are folded in at once.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr CrcTables MakeTables() {
  CrcTables tables{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t c = b << 24;
    for (int bit = 0; bit < 8; ++bit) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
    tables[0][b] = c;
  }
  for (size_t k = 1; k < 8; ++k) {
    for (uint32_t b = 0; b < 256; ++b) {
      uint32_t prev = tables[k - 1][b];
      // One more zero byte shifts the register left by eight and folds its old top byte back in
      // through table 0.
      tables[k][b] = (prev << 8) ^ tables[0][prev >> 24];
    }
  }
  return tables;
}
constexpr CrcTables kTables = MakeTables();

uint32_t LoadBig32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}

}  // namespace

uint32_t CrcUpdate(uint32_t crc, const uint8_t* data, size_t size) {
  const auto& t = kTables;
  while (size >= 8) {
    // The register overlaps only the first four bytes. The first byte has seven after it, hence
    // t[7]; the eighth has none, hence t[0].
    uint32_t high = crc ^ LoadBig32(data);
    uint32_t low = LoadBig32(data + 4);
    crc = t[7][high >> 24] ^ t[6][(high >> 16) & 0xFF] ^ t[5][(high >> 8) & 0xFF] ^ t[4][high & 0xFF] ^
          t[3][low >> 24] ^ t[2][(low >> 16) & 0xFF] ^ t[1][(low >> 8) & 0xFF] ^ t[0][low & 0xFF];
    data += 8;
    size -= 8;
  }
  while (size--) crc = (crc << 8) ^ t[0][(crc >> 24) ^ *data++];
  return crc;
}

uint32_t CrcUpdateRun(uint32_t crc, uint8_t byte, size_t count) {
  uint8_t run[64];
  std::memset(run, byte, sizeof run);
  while (count >= sizeof run) {
    crc = CrcUpdate(crc, run, sizeof run);
    count -= sizeof run;
  }
  // Fewer than 64 copies remain; zero leaves crc unchanged.
  return CrcUpdate(crc, run, count);
}

}  // namespace units::bzip2
