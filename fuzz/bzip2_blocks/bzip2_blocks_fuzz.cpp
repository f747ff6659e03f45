// Our bzip2 block decoder against libbzip2 on arbitrary input: the same decoded bytes,
// stream ends and failure (result and input bytes taken in).
//
// Input: byte 0 chooses the mode and the number of streams expected.
//   block mode:  byte 1 picks the block size; the rest is the body of one block (what
//                follows its magic), so that every field of a block is fuzzed directly;
//   raw mode:    the rest is the compressed input as it is;
//   built mode:  byte 1 picks up to four prepared streams to concatenate, and every
//                further 5 bytes edit the result: flip a bit, write a block magic or an
//                end marker at a bit, cut the input, insert text, or mark a block as
//                randomised.
#include <bzlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/support/Bzip2Edits.h"
#include "tests/bzip2/DecodeReference.h"
#include "tests/bzip2/Samples.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const size_t maxStreams = (mode >> 2 & 1) ? 1 : 1000;
  std::string input;
  switch (mode & 3) {
    case 0:
      input = "BZh";
      input += static_cast<char>('1' + data[1] % 9);
      input += "\x31\x41\x59\x26\x53\x59";
      input.append(reinterpret_cast<const char*>(data) + 2, size - 2);
      break;
    case 1:
      input.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
      break;
    default:
      input = fuzz_bzip2::BuiltInput(data[1], data + 2, size - 2);
  }

  bzip2_test::Outcome serial = bzip2_test::SerialDecode(input, {input.size()}, maxStreams);
  bzip2_test::Outcome own = bzip2_test::OwnDecode(input, maxStreams);
  std::string diff = bzip2_test::CompareExact(serial, own);
  if (!diff.empty()) {
    std::fprintf(stderr, "our block decoder differs from libbzip2: %s\n", diff.c_str());
    std::abort();
  }
  return 0;
}
