// The parallel encoder's output read back by libbzip2 as one stream: the same bytes, and
// the stream ends exactly at the file's end, so a decoder that stops at the first end of
// stream reads everything.
#include "Units/bzip2/ParallelEncoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/bzip2/DecodeReference.h"

namespace {

using bzip2_test::Outcome;
using bzip2_test::SerialDecode;
using units::bzip2::ParallelEncoder;
using units::bzip2::ParallelEncoderOptions;

// The bytes come from bits 16 to 23 of a linear congruential generator, because its lowest bits
// repeat after short periods and would compress.
std::string Pseudorandom(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  for (char& c : out) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 16);
  }
  return out;
}

// Lines of a game's data table: compresses well, as most game files do.
std::string Table(size_t size) {
  std::string out;
  for (unsigned row = 0; out.size() < size; ++row) {
    out += std::to_string(row * 7919 % 100000) + "\tgoblin_" + std::to_string(row % 97) + "\t" +
           (row % 3 ? "yes" : "no") + "\n";
  }
  // The last row may be cut mid-line: callers need the exact size, since one byte decides whether
  // a further chunk begins.
  out.resize(size);
  return out;
}

// Runs of exactly four equal bytes: bzip2's first stage grows them by a quarter, so a
// chunk of them overflows one block.
std::string FourByteRuns(size_t size) {
  std::string out;
  // Neighbouring runs use different letters, also where 't' wraps round to 'a', so they cannot
  // join into longer ones. bzip2 stores four equal bytes as the four and a count, five in all.
  for (unsigned i = 0; out.size() < size; ++i) out.append(4, static_cast<char>('a' + i % 20));
  out.resize(size);
  return out;
}

std::string Encode(const std::string& input, ParallelEncoderOptions options, size_t write_size) {
  std::string out;
  ParallelEncoder encoder(options, [&](const uint8_t* data, size_t size) {
    out.append(reinterpret_cast<const char*>(data), size);
    return true;
  });
  // An empty input skips the loop, so the encoder gets Finish alone. write_size must not be zero,
  // or the loop would not advance.
  for (size_t at = 0; at < input.size(); at += write_size) {
    size_t take = std::min(write_size, input.size() - at);
    EXPECT_TRUE(encoder.Write(reinterpret_cast<const uint8_t*>(input.data() + at), take)) << encoder.error();
  }
  EXPECT_TRUE(encoder.Finish()) << encoder.error();
  return out;
}

void ExpectOneStreamOf(const std::string& encoded, const std::string& input) {
  Outcome decoded = SerialDecode(encoded, {encoded.size()}, 1);
  EXPECT_FALSE(decoded.failureCode.has_value()) << "libbzip2 failed with " << decoded.failureCode.value_or(0);
  // The decoder was allowed one stream, so an end at encoded.size() rules out both a second stream
  // and stray bytes after the first.
  EXPECT_EQ(decoded.streamEnds, std::vector<uint64_t>{encoded.size()});
  // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not the whole data.
  EXPECT_TRUE(decoded.output == input) << "decoded " << decoded.output.size() << " bytes of " << input.size();
}

TEST(ParallelEncoder, OutputIsOneStreamThatDecodesToTheInput) {
  // Deriving the sizes from the chunk size puts cases on its edges: chunk1 * 7 / 2 is three and a
  // half chunks, so the last is only partly filled.
  const size_t chunk1 = ParallelEncoder::ChunkSize(1);
  struct Case {
    const char* name;
    std::string input;
    int level;
  } cases[] = {
      {"empty", "", 9},
      {"one byte", "x", 9},
      {"exactly one chunk", Table(chunk1), 1},
      {"one chunk and one byte", Table(chunk1 + 1), 1},
      {"several chunks of text", Table(chunk1 * 7 / 2), 1},
      {"incompressible", Pseudorandom(chunk1 * 5 / 2, 7), 1},
      {"chunks that overflow a block", FourByteRuns(chunk1 * 2 + 17), 1},
      {"long runs", std::string(chunk1 * 3, '\0'), 1},
      {"level 9", Table(ParallelEncoder::ChunkSize(9) * 2 + 5), 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (unsigned workers : {1u, 2u, 3u}) {
      SCOPED_TRACE(workers);
      ExpectOneStreamOf(Encode(c.input, {c.level, workers}, 65536), c.input);
    }
  }
}

TEST(ParallelEncoder, WriteSizesDoNotChangeTheOutput) {
  const std::string input = Table(ParallelEncoder::ChunkSize(1) * 2 + 999);
  // One Write carries the whole input here. The later outputs must equal it byte for byte,
  // although two workers may finish in a different order.
  const std::string whole = Encode(input, {1, 2}, input.size());
  for (size_t write_size : {size_t{1} << 10, size_t{99'999}, size_t{1'000'003}}) {
    EXPECT_EQ(Encode(input, {1, 2}, write_size), whole) << write_size;
  }
  ExpectOneStreamOf(whole, input);
}

TEST(ParallelEncoder, SinkRefusalFailsTheEncoder) {
  const std::string input = Table(ParallelEncoder::ChunkSize(1) * 4);
  ParallelEncoder encoder({1, 2}, [](const uint8_t*, size_t) { return false; });
  bool ok = true;
  // The refusal may surface in a later Write or not until Finish, so either may return the first
  // false. The failure must then last: one more Write is refused too.
  for (size_t at = 0; at < input.size() && ok; at += 4096) {
    ok = encoder.Write(reinterpret_cast<const uint8_t*>(input.data() + at), std::min<size_t>(4096, input.size() - at));
  }
  ok = ok && encoder.Finish();
  EXPECT_FALSE(ok);
  EXPECT_FALSE(encoder.error().empty());
  EXPECT_FALSE(encoder.Write(reinterpret_cast<const uint8_t*>("x"), 1));
}

}  // namespace
