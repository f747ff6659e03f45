// Our serial bzip2 decoder against libbzip2, both fed the same pieces as the decode sink
// feeds them: the same decoded bytes, stream ends and failure (result, input bytes taken
// in, the piece it falls in), whatever the pieces and the input.
//
// Input: byte 0 chooses the mode, the number of streams expected and the largest piece
// (1, 7, 300 or 20,000 bytes); bytes 1-2 seed the piece sizes.
//   raw mode:   the rest is the compressed input as it is;
//   built mode: byte 3 picks up to four prepared streams to concatenate, and every
//               further 5 bytes edit the result: flip a bit, write a block magic or an
//               end marker at a bit, cut the input, insert text, or mark a block as
//               randomised.
#include <bzlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Units/bzip2/BlockScanner.h"
#include "Units/bzip2/SerialDecoder.h"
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
      Compress(std::string(300, 'a') + "bbbb" + NumberedWords(500, 3) + std::string(4, 'c'), 3),  // runs of every kind
      Compress(std::string(40'000, 'a') + NumberedWords(2'000, 2) + std::string(30'000, '\0'), 7),
  };
  return streams;
}

void MarkRandomised(std::string& input, uint64_t bit) {
  units::bzip2::BlockScanner scanner;
  std::vector<units::bzip2::Magic> found;
  scanner.Scan(reinterpret_cast<const uint8_t*>(input.data()), input.size(), 0, true, found);
  for (const units::bzip2::Magic& magic : found) {
    if (magic.kind == units::bzip2::MagicKind::Block && magic.bit >= bit) {
      WriteBits(input, magic.bit + 80, 1, 1);
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint8_t mode = data[0];
  const uint32_t seed = static_cast<uint32_t>(data[1]) << 8 | data[2];
  const size_t maxStreams = (mode >> 1 & 1) ? 1 : 1000;
  static constexpr size_t kLargest[] = {1, 7, 300, 20'000};
  const size_t largest = kLargest[mode >> 2 & 3];

  std::string input;
  if ((mode & 1) == 0) {
    input.assign(reinterpret_cast<const char*>(data) + 3, size - 3);
  } else {
    for (int pick = 0; pick < 4; ++pick) {
      const unsigned which = data[3] >> (pick * 2) & 3;
      if (pick > 0 && (data[3] >> (pick * 2)) == 0) break;
      input += Streams()[which];
    }
    for (size_t at = 4; at + 5 <= size && !input.empty(); at += 5) {
      const uint32_t where = static_cast<uint32_t>(data[at + 1]) << 24 | static_cast<uint32_t>(data[at + 2]) << 16 |
                             static_cast<uint32_t>(data[at + 3]) << 8 | data[at + 4];
      const uint64_t bit = where % (input.size() * 8);
      switch (data[at] % 6) {
        case 0: input[bit / 8] ^= static_cast<char>(0x80 >> (bit % 8)); break;
        case 1: WriteBits(input, bit, units::bzip2::kBlockMagic, 48); break;
        case 2: WriteBits(input, bit, units::bzip2::kEndMagic, 48); break;
        case 3: input.resize(bit / 8); break;
        case 4: input.insert(bit / 8, "Missing"); break;
        case 5: MarkRandomised(input, bit); break;
      }
    }
  }

  // Seed 0 brings the input in one piece.
  const std::vector<size_t> arrivals = bzip2_test::Arrivals(input.size(), seed, largest);
  const bzip2_test::Outcome reference = bzip2_test::SerialDecode(input, arrivals, maxStreams);
  const bzip2_test::Outcome ours = bzip2_test::SerialDecodeWith<units::bzip2::SerialDecoder>(input, arrivals, maxStreams);
  const std::string diff = bzip2_test::Compare(reference, ours);
  if (!diff.empty()) {
    std::fprintf(stderr, "serial decoder differs from libbzip2: %s\n", diff.c_str());
    std::abort();
  }
  return 0;
}
