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
      Compress(std::string(300, 'a') + "bbbb" + NumberedWords(500, 3) + std::string(4, 'c'), 3),  // runs of every kind
      Compress(std::string(40'000, 'a') + NumberedWords(2'000, 2) + std::string(30'000, '\0'), 7),
  };
  return streams;
}

}  // namespace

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
    default: {
      for (int pick = 0; pick < 4; ++pick) {
        unsigned which = data[1] >> (pick * 2) & 3;
        if (pick > 0 && (data[1] >> (pick * 2)) == 0) break;
        input += Streams()[which];
      }
      for (size_t at = 2; at + 5 <= size && !input.empty(); at += 5) {
        uint32_t where = static_cast<uint32_t>(data[at + 1]) << 24 | static_cast<uint32_t>(data[at + 2]) << 16 |
                         static_cast<uint32_t>(data[at + 3]) << 8 | data[at + 4];
        uint64_t bit = where % (input.size() * 8);
        switch (data[at] % 6) {
          case 0: input[bit / 8] ^= static_cast<char>(0x80 >> (bit % 8)); break;
          case 1: WriteBits(input, bit, units::bzip2::kBlockMagic, 48); break;
          case 2: WriteBits(input, bit, units::bzip2::kEndMagic, 48); break;
          case 3: input.resize(bit / 8); break;
          case 4: input.insert(bit / 8, "Missing"); break;
          case 5: {
            // Mark the first block at or after the bit as randomised.
            units::bzip2::BlockScanner scanner;
            std::vector<units::bzip2::Magic> found;
            scanner.Scan(reinterpret_cast<const uint8_t*>(input.data()), input.size(), 0, true, found);
            for (const units::bzip2::Magic& magic : found) {
              if (magic.kind == units::bzip2::MagicKind::Block && magic.bit >= bit) {
                WriteBits(input, magic.bit + 80, 1, 1);
                break;
              }
            }
            break;
          }
        }
      }
    }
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
