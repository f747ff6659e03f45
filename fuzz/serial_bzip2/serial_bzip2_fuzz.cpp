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

#include "Units/bzip2/SerialDecoder.h"
#include "tests/bzip2/DecodeReference.h"
#include "fuzz/support/Bzip2Edits.h"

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
    input = fuzz_bzip2::BuiltInput(data[3], data + 4, size - 4);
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
