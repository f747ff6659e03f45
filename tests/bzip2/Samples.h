// Compressed samples and bit edits shared by the bzip2 tests and fuzz targets.
#pragma once

#include <bzlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace bzip2_test {

// `data` compressed by libbzip2 as one stream of blocks of `level` × 100,000 bytes.
// Compressing into a buffer of this size cannot fail; if it does, the samples are wrong
// and nothing after it means anything.
inline std::string Compress(const std::string& data, int level) {
  unsigned capacity = static_cast<unsigned>(data.size() + data.size() / 100 + 600);
  std::string out(capacity, '\0');
  std::string source = data;
  const int result = BZ2_bzBuffToBuffCompress(out.data(), &capacity, source.data(),
                                              static_cast<unsigned>(source.size()), level, 0, 0);
  if (result != BZ_OK) {
    std::fprintf(stderr, "BZ2_bzBuffToBuffCompress failed: %d\n", result);
    std::abort();
  }
  out.resize(capacity);
  return out;
}

// Numbered words, two to a line, from a seed: compresses like text, with few long runs.
inline std::string NumberedWords(size_t size, uint32_t seed) {
  std::string text;
  uint32_t state = seed;
  while (text.size() < size) {
    state = state * 1664525u + 1013904223u;
    text += std::to_string(state % 9973) + ((state >> 20) % 3 ? "\tgoblin\t" : "\tdragon_cave\n");
  }
  text.resize(size);
  return text;
}

// Writes the low `count` bits of `value`, most significant first, at bit `bit` of `data`
// (bit 0 is the high bit of byte 0). Bits past the end are dropped.
inline void WriteBits(std::string& data, uint64_t bit, uint64_t value, unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    const uint64_t at = bit + i;
    if (at / 8 >= data.size()) return;
    const char mask = static_cast<char>(0x80 >> (at % 8));
    if (value >> (count - 1 - i) & 1) {
      data[at / 8] |= mask;
    } else {
      data[at / 8] &= static_cast<char>(~mask);
    }
  }
}

}  // namespace bzip2_test
