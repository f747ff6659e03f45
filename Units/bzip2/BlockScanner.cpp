#include "Units/bzip2/BlockScanner.h"

#include <array>
#include <cstring>

namespace units::bzip2 {
namespace {

constexpr uint64_t kMask48 = (uint64_t{1} << 48) - 1;

// For each value of the byte after the one where a marker starts: which start phases
// (bit 0..7 of that byte) of a block magic (mask bits 0..7) or an end marker (bits
// 8..15) would put exactly this value there. Most bytes rule out every phase.
constexpr std::array<uint16_t, 256> MakeFilter() {
  std::array<uint16_t, 256> table{};
  for (unsigned phase = 0; phase < 8; ++phase) {
    table[(kBlockMagic >> (32 + phase)) & 0xFF] |= uint16_t(1u << phase);
    table[(kEndMagic >> (32 + phase)) & 0xFF] |= uint16_t(1u << (8 + phase));
  }
  return table;
}
constexpr std::array<uint16_t, 256> kFilter = MakeFilter();

// Eight bytes from `at` on as a big-endian word, zeros past the end.
uint64_t Load64(const uint8_t* data, size_t size, size_t at) {
  uint8_t bytes[8] = {};
  if (at < size) std::memcpy(bytes, data + at, std::min<size_t>(8, size - at));
  uint64_t word;
  std::memcpy(&word, bytes, 8);
  return __builtin_bswap64(word);
}

}  // namespace

uint64_t ReadBits(const uint8_t* data, size_t size, uint64_t base, uint64_t bit, unsigned count) {
  uint64_t byte = bit / 8 - base;
  unsigned shift = static_cast<unsigned>(bit % 8);
  uint64_t word = Load64(data, size, static_cast<size_t>(byte));
  return (word << shift) >> (64 - count);
}

void BlockScanner::Scan(const uint8_t* data, size_t size, uint64_t base, bool finished, std::vector<Magic>& out) {
  if (next_ < base) next_ = base;
  uint64_t end = base + size;
  // A marker starting at bit 7 of byte i ends in byte i + 6.
  uint64_t stop = finished ? end : (end >= 7 ? end - 6 : 0);
  for (uint64_t i = next_; i < stop; ++i) {
    size_t at = static_cast<size_t>(i - base);
    if (at + 1 >= size) break;
    uint16_t phases = kFilter[data[at + 1]];
    if (phases == 0) continue;
    uint64_t word = Load64(data, size, at);
    for (unsigned phase = 0; phase < 8; ++phase) {
      if ((phases & (0x101u << phase)) == 0) continue;
      if ((i * 8 + phase + 48) > end * 8) continue;
      uint64_t bits = (word >> (16 - phase)) & kMask48;
      if (bits == kBlockMagic) out.push_back({i * 8 + phase, MagicKind::Block});
      if (bits == kEndMagic) out.push_back({i * 8 + phase, MagicKind::End});
    }
  }
  if (stop > next_) next_ = stop;
}

}  // namespace units::bzip2
