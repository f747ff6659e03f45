// Inputs for the bzip2 fuzz targets that compare our decoders with libbzip2: prepared
// streams (two blocks, one tiny block, runs of every kind, long runs) concatenated, then
// edited at fuzzer-chosen bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Units/bzip2/BlockScanner.h"
#include "tests/bzip2/Samples.h"

namespace fuzz_bzip2 {

inline const std::vector<std::string>& Streams() {
  using bzip2_test::Compress;
  using bzip2_test::NumberedWords;
  static const std::vector<std::string> streams = {
      Compress(NumberedWords(150'000, 1), 1),  // two blocks
      Compress("hello\n", 9),
      Compress(std::string(300, 'a') + "bbbb" + NumberedWords(500, 3) + std::string(4, 'c'), 3),  // runs of every kind
      Compress(std::string(40'000, 'a') + NumberedWords(2'000, 2) + std::string(30'000, '\0'), 7),
  };
  return streams;
}

// `pick` chooses up to four of the streams (two bits each); every 5 bytes of `edits` then
// edit the result: flip a bit, write a block magic or an end marker at a bit, cut the
// input, insert text, or mark the first block from a bit on as randomised.
inline std::string BuiltInput(uint8_t pick, const uint8_t* edits, size_t size) {
  std::string input;
  for (int k = 0; k < 4; ++k) {
    if (k > 0 && (pick >> (k * 2)) == 0) break;
    input += Streams()[pick >> (k * 2) & 3];
  }
  for (size_t at = 0; at + 5 <= size && !input.empty(); at += 5) {
    const uint32_t where = static_cast<uint32_t>(edits[at + 1]) << 24 | static_cast<uint32_t>(edits[at + 2]) << 16 |
                           static_cast<uint32_t>(edits[at + 3]) << 8 | edits[at + 4];
    const uint64_t bit = where % (input.size() * 8);
    switch (edits[at] % 6) {
      case 0: input[bit / 8] ^= static_cast<char>(0x80 >> (bit % 8)); break;
      case 1: bzip2_test::WriteBits(input, bit, units::bzip2::kBlockMagic, 48); break;
      case 2: bzip2_test::WriteBits(input, bit, units::bzip2::kEndMagic, 48); break;
      case 3: input.resize(bit / 8); break;
      case 4: input.insert(bit / 8, "Missing"); break;
      case 5: {
        units::bzip2::BlockScanner scanner;
        std::vector<units::bzip2::Magic> found;
        scanner.Scan(reinterpret_cast<const uint8_t*>(input.data()), input.size(), 0, true, found);
        for (const units::bzip2::Magic& magic : found) {
          if (magic.kind == units::bzip2::MagicKind::Block && magic.bit >= bit) {
            bzip2_test::WriteBits(input, magic.bit + 80, 1, 1);
            break;
          }
        }
        break;
      }
    }
  }
  return input;
}

}  // namespace fuzz_bzip2
