// The parallel decoder against libbzip2 decoding serially: same bytes, same stream ends,
// same failure at the same input offset, whatever the arrival sizes.
#include "Units/bzip2/ParallelDecoder.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Units/bzip2/BlockRepack.h"
#include "Units/bzip2/BlockScanner.h"
#include "tests/bzip2/DecodeReference.h"
#include "tests/bzip2/Samples.h"

namespace {

using bzip2_test::Arrivals;
using bzip2_test::Compare;
using bzip2_test::Compress;
using bzip2_test::Outcome;
using bzip2_test::ParallelDecode;
using bzip2_test::SerialDecode;
using units::bzip2::ParallelDecoderOptions;

// Rows of words and numbers, like a game's data tables.
std::string TableText(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"sword", "shield", "potion", "goblin", "dragon", "castle",
                                       "forest", "river", "gold", "mage", "tower", "cave"};
  std::string text;
  uint32_t state = seed;
  auto next = [&] { return state = state * 1664525u + 1013904223u; };
  while (text.size() < size) {
    text += std::to_string(next() % 100000) + '\t' + kWords[next() % 12] + '_' + kWords[next() % 12] + '\t' +
            std::to_string(next() % 1000) + (next() % 2 ? "\tyes\n" : "\tno\n");
  }
  text.resize(size);
  return text;
}

// Small limits, so that few blocks and little input make the decoder wait, hold blocks
// back and finish large blocks in turn.
ParallelDecoderOptions Tight() {
  ParallelDecoderOptions options;
  options.workers = 2;
  options.blocksInFlight = 3;
  options.outputPerBlock = 64 * 1024;
  options.readAhead = 4096;
  return options;
}

void ExpectSame(const std::string& input, uint32_t seed, size_t maxStreams = 1000,
                ParallelDecoderOptions options = Tight()) {
  std::vector<size_t> arrivals = Arrivals(input.size(), seed);
  Outcome serial = SerialDecode(input, arrivals, maxStreams);
  Outcome parallel = ParallelDecode(input, arrivals, maxStreams, options);
  EXPECT_EQ(Compare(serial, parallel), "") << "arrival seed " << seed;
}

struct Inputs {
  std::string empty = Compress("", 9);
  std::string small = Compress("hello\n", 9);
  std::string text = TableText(350'000, 1);
  std::string blocks = Compress(text, 1);  // four blocks
  // Long runs: one block decodes to far more than a block may hold back.
  std::string runs = Compress(std::string(3'000'000, 'z') + TableText(50'000, 2) + std::string(500'000, '\0'), 1);
};
const Inputs& Data() {
  static const Inputs inputs;
  return inputs;
}

TEST(ParallelDecoder, ValidStreamsDecodeAsSerially) {
  const Inputs& d = Data();
  struct Case {
    const char* name;
    std::string input;
  } cases[] = {
      {"empty file", d.empty},
      {"one small block", d.small},
      {"four blocks", d.blocks},
      {"long runs", d.runs},
      {"concatenated streams", d.small + d.empty + d.blocks + d.small},
      {"nothing at all", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (uint32_t seed : {0u, 1u, 7u, 99u}) ExpectSame(c.input, seed);
  }
  Outcome whole = ParallelDecode(d.blocks, Arrivals(d.blocks.size(), 3), 1000, Tight());
  EXPECT_EQ(whole.output, d.text);
  EXPECT_EQ(whole.streamEnds, std::vector<uint64_t>{d.blocks.size()});
}

TEST(ParallelDecoder, OneByteArrivals) {
  const Inputs& d = Data();
  std::string input = d.small + d.empty + d.small;
  std::vector<size_t> ones(input.size(), 1);
  EXPECT_EQ(Compare(SerialDecode(input, ones, 1000), ParallelDecode(input, ones, 1000, Tight())), "");
}

TEST(ParallelDecoder, CutStreamsEndAsSerially) {
  const Inputs& d = Data();
  for (size_t cut = 0; cut <= d.small.size(); ++cut) ExpectSame(d.small.substr(0, cut), 0);
  for (size_t cut : {size_t{5}, size_t{20}, d.blocks.size() / 3, d.blocks.size() / 2, d.blocks.size() - 11,
                     d.blocks.size() - 1}) {
    SCOPED_TRACE(cut);
    ExpectSame(d.blocks.substr(0, cut), 5);
  }
  ExpectSame(d.blocks + d.small.substr(0, 12), 11);
}

TEST(ParallelDecoder, CorruptBitsFailAtTheSameByte) {
  const Inputs& d = Data();
  // Bits in the header, the first block's magic and CRC, the coding tables, the
  // compressed data of inner blocks, and the end marker's combined CRC.
  std::vector<uint64_t> bits = {3, 29, 33, 70, 90, 130, 400, 2000, 9000};
  for (int i = 1; i < 12; ++i) bits.push_back(d.blocks.size() * 8 * i / 12);
  bits.push_back(d.blocks.size() * 8 - 20);
  bits.push_back(d.blocks.size() * 8 - 50);
  for (uint64_t bit : bits) {
    SCOPED_TRACE(bit);
    std::string input = d.blocks;
    input[bit / 8] ^= static_cast<char>(0x80 >> (bit % 8));
    ExpectSame(input, 13);
  }
  std::string runs = d.runs;
  runs[runs.size() / 2] ^= 0x10;
  ExpectSame(runs, 0);
}

TEST(ParallelDecoder, TextWhereAStreamShouldStart) {
  const Inputs& d = Data();
  std::string missing = "Missing: data\\maps\\north.map";
  ExpectSame(missing, 0);
  ExpectSame(d.small + missing, 0);
  ExpectSame(d.blocks + missing, 21);
  ExpectSame(d.small + "BZ" + missing, 0);
  ExpectSame("BZh0" + d.small, 0);
}

// A batch reply: one small stream after another. The pieces of later streams are out
// with the workers before the earlier streams' ends have been read, and still every
// stream end, failure and stop shows where the serial decode shows it.
TEST(ParallelDecoder, ManySmallStreamsDecodeAsSerially) {
  std::vector<std::string> streams;
  for (uint32_t i = 0; i < 24; ++i) {
    streams.push_back(i % 7 == 3 ? Compress("", 9) : Compress(TableText(200 + i * 517, i + 10), 1 + static_cast<int>(i % 9)));
  }
  std::string batch;
  std::vector<size_t> starts;
  for (const std::string& stream : streams) {
    starts.push_back(batch.size());
    batch += stream;
  }
  ParallelDecoderOptions wide = Tight();
  wide.workers = 4;
  wide.blocksInFlight = 10;
  std::string corrupt = batch;
  corrupt[starts[9] + 20] ^= 0x04;  // inside the tenth stream's first block
  std::string badCrc = batch;
  badCrc[starts[13] - 2] ^= 0x01;  // the twelfth stream's combined CRC
  std::string textInside = batch.substr(0, starts[11]) + "Missing: maps\\x.map" + batch.substr(starts[11]);
  std::string badHeader = batch;
  badHeader[starts[16] + 3] = '0';  // a block size no stream has
  struct Case {
    const char* name;
    std::string input;
    size_t maxStreams;
  } cases[] = {
      {"whole", batch, 1000},
      {"damaged block", corrupt, 1000},
      {"wrong combined CRC", badCrc, 1000},
      {"text between streams", textInside, 1000},
      {"bad block size digit", badHeader, 1000},
      {"no stream after the fifth", batch, 5},
      {"cut inside a later stream", batch.substr(0, starts[20] + 30), 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (uint32_t seed : {0u, 3u, 8u}) ExpectSame(c.input, seed, c.maxStreams, wide);
    ExpectSame(c.input, 5, c.maxStreams);
  }
}

TEST(ParallelDecoder, BytesAfterTheLastExpectedStream) {
  const Inputs& d = Data();
  ExpectSame(d.small + d.small, 0, 1);
  ExpectSame(d.blocks + "x", 4, 1);
  ExpectSame(d.small + d.blocks, 0, 2);
}

// A block magic can occur by chance inside compressed data: pieces cut there do not
// decode and are joined with their neighbours.
TEST(ParallelDecoder, MagicsInsideCompressedDataAreJoined) {
  const Inputs& d = Data();
  uint64_t bits = d.blocks.size() * 8;
  ParallelDecoderOptions options = Tight();
  for (int i = 1; i < 40; ++i) options.plantedMagics.push_back(bits * i / 40 + i % 8);
  ExpectSame(d.blocks, 0, 1000, options);
  ExpectSame(d.blocks, 17, 1000, options);
  Outcome parallel = ParallelDecode(d.blocks, Arrivals(d.blocks.size(), 17), 1000, options);
  EXPECT_EQ(parallel.output, d.text);

  // Several magics close together, one right after the header, with a cut stream.
  options.plantedMagics = {40, 41, 200, 201, 202, 5000, bits / 2, bits / 2 + 1};
  ExpectSame(d.blocks, 3, 1000, options);
  ExpectSame(d.blocks.substr(0, d.blocks.size() * 2 / 3), 3, 1000, options);
  std::string corrupt = d.blocks;
  corrupt[d.blocks.size() / 2 + 100] ^= 1;
  ExpectSame(corrupt, 3, 1000, options);

  // More chance magics in one block than it is worth joining pieces for.
  options.plantedMagics.clear();
  for (uint64_t bit = 1000; bit < 200'000; bit += 997) options.plantedMagics.push_back(bit);
  ExpectSame(d.blocks, 3, 1000, options);
}

// Real block magics written into the data: the decoder sees them as candidates and the
// stream is corrupt from there on.
TEST(ParallelDecoder, PlantedMagicBytes) {
  const Inputs& d = Data();
  for (uint64_t bit : {uint64_t{1000}, d.blocks.size() * 4 + 3, d.blocks.size() * 8 - 200}) {
    for (uint64_t magic : {units::bzip2::kBlockMagic, units::bzip2::kEndMagic}) {
      std::string input = d.blocks;
      for (int i = 0; i < 48; ++i) {
        uint64_t at = bit + i;
        char mask = static_cast<char>(0x80 >> (at % 8));
        if (magic >> (47 - i) & 1) {
          input[at / 8] |= mask;
        } else {
          input[at / 8] &= ~mask;
        }
      }
      SCOPED_TRACE(bit);
      ExpectSame(input, 9);
    }
  }
}

TEST(ParallelDecoder, LeadInsReachEveryPhaseAndCrc) {
  for (int level : {1, 5, 9}) {
    for (unsigned phase = 0; phase < 8; ++phase) {
      units::bzip2::LeadIn lead = units::bzip2::MakeLeadIn(level, phase, 0xDEADBEEFu + phase);
      EXPECT_EQ(lead.bits % 8, phase);
      EXPECT_EQ(lead.crc, 0xDEADBEEFu + phase);
    }
  }
}

TEST(ParallelDecoder, AbortStopsPromptly) {
  std::string input = Compress(TableText(3'000'000, 4), 9);
  struct Slow : units::bzip2::DecodeConsumer {
    std::atomic<size_t> bytes{0};
    bool Output(const char*, size_t size) override {
      bytes += size;
      return true;
    }
    Next StreamEnd(uint64_t) override { return Next::Stream; }
  } consumer;
  units::bzip2::ParallelDecoder decoder(consumer, Tight());
  ASSERT_TRUE(decoder.Write(input.data(), input.size() / 2));
  decoder.Abort();
  EXPECT_FALSE(decoder.Write(input.data() + input.size() / 2, input.size() - input.size() / 2));
  EXPECT_FALSE(decoder.Finish());
  EXPECT_FALSE(decoder.failure().has_value());
  EXPECT_LT(consumer.bytes.load(), size_t{3'000'000});
}

TEST(ParallelDecoder, ConsumerStopEndsDecoding) {
  const Inputs& d = Data();
  struct Refusing : units::bzip2::DecodeConsumer {
    int calls = 0;
    bool Output(const char*, size_t) override { return ++calls < 2; }
    Next StreamEnd(uint64_t) override { return Next::Stream; }
  } consumer;
  units::bzip2::ParallelDecoder decoder(consumer, Tight());
  bool ok = decoder.Write(d.blocks.data(), d.blocks.size()) && decoder.Finish();
  EXPECT_FALSE(ok);
  EXPECT_FALSE(decoder.failure().has_value());
  EXPECT_EQ(consumer.calls, 2);

  // Stopping at a stream end: nothing of the next stream is delivered.
  struct StopAtEnd : units::bzip2::DecodeConsumer {
    std::string out;
    int ends = 0;
    bool Output(const char* data, size_t size) override {
      out.append(data, size);
      return true;
    }
    Next StreamEnd(uint64_t) override { return ++ends == 1 ? Next::Stop : Next::Stream; }
  } stopper;
  units::bzip2::ParallelDecoder second(stopper, Tight());
  std::string two = d.small + d.blocks;
  ok = second.Write(two.data(), two.size()) && second.Finish();
  EXPECT_FALSE(ok);
  EXPECT_FALSE(second.failure().has_value());
  EXPECT_EQ(stopper.out, "hello\n");
  EXPECT_EQ(stopper.ends, 1);
}

}  // namespace
