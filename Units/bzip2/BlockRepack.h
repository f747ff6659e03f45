// Builds small bzip2 streams around blocks cut out of a larger stream, so that libbzip2
// can decode one block on its own (the way the classic recovery tool cuts files).
//
// libbzip2 reads a stream bit by bit from its 4-byte header on, so a block copied to a
// new stream starts at some bit phase there. A lead-in block, a tiny valid block of our
// own placed between the header and the copied block, chooses that phase: with the right
// phase, the copied block's bytes coincide with the original ones, and how far libbzip2
// has read maps exactly onto the original input. The lead-in's CRC can also be chosen,
// so that the new stream's combined CRC runs on as the original one does.
#pragma once

#include <cstddef>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "Units/bzip2/Crc.h"

namespace units::bzip2 {

// Appends bits, most significant first.
class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>& out) : out_(out) {}
  void Put(uint64_t value, unsigned count);  // count <= 56
  // Copies bits [from, to) of `data` (absolute byte `base` first, `size` bytes).
  void Copy(const uint8_t* data, size_t size, uint64_t base, uint64_t from, uint64_t to);
  // Pads the last byte with zero bits.
  void Flush();
  uint64_t bits() const { return out_.size() * 8 + pending_; }

 private:
  std::vector<uint8_t>& out_;
  uint64_t acc_ = 0;
  unsigned pending_ = 0;
};

// "BZh" + level, then one lead-in block. Its decoded bytes come first in the output.
struct LeadIn {
  std::vector<uint8_t> bytes;  // the whole bytes; a last partial byte is not included
  uint8_t partial = 0;         // the first `bits % 8` bits of the last byte, the rest zero
  uint64_t bits = 0;           // length in bits; bits % 8 is the phase asked for
  uint32_t crc = 0;            // the lead-in block's CRC
  size_t output = 0;           // decoded bytes of the lead-in block

  // Starts a writer holding the lead-in.
  void WriteTo(std::vector<uint8_t>& out, BitWriter& writer) const;
};

// A lead-in for a stream of block size `level` (1..9) that ends at bit phase `phase`
// (0..7). With `crc`, the lead-in block's CRC is that value, so that after it libbzip2's
// combined CRC equals `crc`.
LeadIn MakeLeadIn(int level, unsigned phase, std::optional<uint32_t> crc = std::nullopt);
// Where libbzip2 is to go on as a serial decode stands at bit `bit` of the input (where
// a block magic or an end marker must start), after blocks whose combined CRC is
// `combined`, in a stream of block size `level`: a new stream's header and a lead-in block
// that end at the same bit phase and carry the same combined CRC, followed by the input's
// bits from `bit` to the next byte boundary (taken from `byteAtBit`, the input's byte
// bit / 8). The input then goes on from byte (bit + 7) / 8. libbzip2's output begins with
// the lead-in's `leadOutput` bytes, which are not the input's.
struct ResumePoint {
  std::vector<uint8_t> bytes;
  size_t leadOutput = 0;
};
ResumePoint ResumeAt(int level, uint32_t combined, uint64_t bit, uint8_t byteAtBit);

// Lead-ins for every phase (index) at once, each with whatever CRC it has.
std::array<LeadIn, 8> MakeLeadIns(int level);

}  // namespace units::bzip2
