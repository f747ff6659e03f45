// The parallel bzip2 decoder against serial libbzip2 on arbitrary input: the same
// decoded bytes, stream ends and failure (result and input offset), whatever arrives.
//
// Input: byte 0 chooses the mode and limits, bytes 1-2 seed the arrival sizes.
//   raw mode:   the rest is the compressed input as it is;
//   built mode: byte 3 picks up to four prepared streams (two-block, one small block,
//               empty, long runs) to concatenate, and every further 5 bytes edit the
//               result: flip a bit, write a block magic or an end marker at a bit,
//               cut the input, insert text, or mark a bit as a chance magic that the
//               decoder must see through.
#include <bzlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Units/bzip2/BlockScanner.h"
#include "tests/bzip2/DecodeReference.h"
#include "tests/bzip2/Samples.h"

namespace {

using bzip2_test::Compress;
using bzip2_test::NumberedWords;
using bzip2_test::WriteBits;

const std::vector<std::string>& Streams() {
  static const std::vector<std::string> streams = {
      Compress(NumberedWords(150'000, 1), 1),  // two blocks
      Compress("hello\n", 9),
      Compress("", 9),
      Compress(std::string(40'000, 'a') + NumberedWords(2'000, 2) + std::string(30'000, 'b'), 1),
  };
  return streams;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint8_t mode = data[0];
  uint32_t seed = static_cast<uint32_t>(data[1]) << 8 | data[2];
  size_t max_streams = (mode >> 1 & 3) == 0 ? 1 : (mode >> 1 & 3) == 1 ? 2 : 1000;
  units::bzip2::ParallelDecoderOptions options;
  options.workers = 1 + (mode >> 3 & 1);
  options.blocksInFlight = 1 + (mode >> 4 & 3);
  options.outputPerBlock = size_t{1} << (10 + (mode >> 6) * 3);
  options.readAhead = 1024;

  std::string input;
  if ((mode & 1) == 0) {
    input.assign(reinterpret_cast<const char*>(data) + 3, size - 3);
  } else {
    for (int pick = 0; pick < 4; ++pick) {
      unsigned which = data[3] >> (pick * 2) & 3;
      if (pick > 0 && which == 0 && (data[3] >> (pick * 2)) == 0) break;
      input += Streams()[which];
    }
    for (size_t at = 4; at + 5 <= size; at += 5) {
      uint32_t where = static_cast<uint32_t>(data[at + 1]) << 24 | static_cast<uint32_t>(data[at + 2]) << 16 |
                       static_cast<uint32_t>(data[at + 3]) << 8 | data[at + 4];
      if (input.empty()) break;
      uint64_t bit = where % (input.size() * 8);
      switch (data[at] % 6) {
        case 0: input[bit / 8] ^= static_cast<char>(0x80 >> (bit % 8)); break;
        case 1: WriteBits(input, bit, units::bzip2::kBlockMagic, 48); break;
        case 2: WriteBits(input, bit, units::bzip2::kEndMagic, 48); break;
        case 3: input.resize(bit / 8); break;
        case 4: input.insert(bit / 8, "Missing"); break;
        case 5: options.plantedMagics.push_back(bit); break;
      }
    }
  }

  std::vector<size_t> arrivals = bzip2_test::Arrivals(input.size(), seed, 1 + (seed % 3 ? 5000 : 100));
  bzip2_test::Outcome serial = bzip2_test::SerialDecode(input, arrivals, max_streams);
  bzip2_test::Outcome parallel = bzip2_test::ParallelDecode(input, arrivals, max_streams, options);
  std::string diff = bzip2_test::Compare(serial, parallel);
  if (!diff.empty()) {
    std::fprintf(stderr, "parallel decoder differs from libbzip2: %s\n", diff.c_str());
    std::abort();
  }
  return 0;
}
