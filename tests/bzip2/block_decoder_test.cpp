// Our block decoder against libbzip2 on the same bytes: every block size, valid,
// corrupted, cut, concatenated and randomised streams. Both must give the same bytes,
// or the same failure after the same input bytes.
#include "Units/bzip2/BlockDecoder.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <cctype>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "Units/bzip2/BlockScanner.h"
#include "Units/bzip2/Crc.h"
#include "Units/bzip2/SerialDecoder.h"
#include "Units/bzip2/StreamDecoder.h"
#include "tests/bzip2/DecodeReference.h"
#include "tests/bzip2/Samples.h"

namespace {

using bzip2_test::CompareExact;
using bzip2_test::Compress;
using bzip2_test::OwnDecode;
using bzip2_test::SerialDecode;

uint32_t Next(uint32_t& state) { return state = state * 1664525u + 1013904223u; }

// Rows of words and numbers, like a game's data tables.
std::string TableText(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"sword", "shield", "potion", "goblin", "dragon", "castle",
                                       "forest", "river", "gold", "mage", "tower", "cave"};
  std::string text;
  uint32_t state = seed;
  while (text.size() < size) {
    text += std::to_string(Next(state) % 100000) + '\t' + kWords[Next(state) % 12] + '\t' +
            std::to_string(Next(state) % 1000) + (Next(state) % 2 ? "\tyes\n" : "\tno\n");
  }
  text.resize(size);
  return text;
}

// Runs of every length around the run-length stage's limits (4 and 4 + 255), of
// several bytes, between short stretches of other bytes.
std::string Runs(uint32_t seed) {
  std::string data;
  uint32_t state = seed;
  for (size_t length : {1, 2, 3, 4, 5, 8, 255, 258, 259, 260, 263, 1000, 70000}) {
    data.append(length, static_cast<char>(Next(state) % 3 == 0 ? 0 : 'a' + Next(state) % 4));
    data += TableText(1 + Next(state) % 40, state);
  }
  data.append(4, 'q');  // four equal bytes at the very end of the block
  return data;
}

std::string RandomBytes(size_t size, uint32_t seed) {
  std::string data(size, '\0');
  uint32_t state = seed;
  for (char& c : data) c = static_cast<char>(Next(state) >> 24);
  return data;
}

// Sets `count` bits from bit `bit` on to `value`, most significant first.
void WriteBits(std::string& data, uint64_t bit, uint64_t value, unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    uint64_t at = bit + i;
    char mask = static_cast<char>(0x80 >> (at % 8));
    if (value >> (count - 1 - i) & 1) {
      data[at / 8] |= mask;
    } else {
      data[at / 8] &= static_cast<char>(~mask);
    }
  }
}

std::vector<units::bzip2::Magic> Markers(const std::string& stream) {
  units::bzip2::BlockScanner scanner;
  std::vector<units::bzip2::Magic> found;
  scanner.Scan(reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), 0, true, found);
  return found;
}

// The stream with every block marked as randomised, as the old encoders wrote them: the
// block CRCs and the combined CRC are set to what the marked blocks decode to, so that
// the stream is valid (libbzip2 is the judge of what they decode to).
std::string Randomised(std::string stream) {
  uint32_t combined = 0;
  size_t before = 0;
  for (const units::bzip2::Magic& magic : Markers(stream)) {
    if (magic.kind == units::bzip2::MagicKind::End) {
      WriteBits(stream, magic.bit + 48, combined, 32);
      break;
    }
    WriteBits(stream, magic.bit + 80, 1, 1);
    std::string all = SerialDecode(stream, {stream.size()}, 1).produced;
    if (all.size() < before) break;
    uint32_t crc = units::bzip2::BlockCrc(reinterpret_cast<const uint8_t*>(all.data()) + before, all.size() - before);
    WriteBits(stream, magic.bit + 48, crc, 32);
    combined = units::bzip2::CombineCrc(combined, crc);
    before = all.size();
  }
  return stream;
}

// Our decoders against libbzip2: the whole input in memory, and the serial decoder fed
// as the decode sink feeds it, in pieces of 1, 7 and 4096 bytes and all at once.
void ExpectSame(const std::string& input, size_t maxStreams = 1000) {
  bzip2_test::Outcome serial = SerialDecode(input, {input.size()}, maxStreams);
  bzip2_test::Outcome own = OwnDecode(input, maxStreams);
  EXPECT_EQ(CompareExact(serial, own), "");
  for (size_t chunk : {1, 7, 4096, 0}) {
    const std::vector<size_t> arrivals = bzip2_test::Chunks(input.size(), chunk);
    const bzip2_test::Outcome reference = bzip2_test::InPieces(serial, input, arrivals);
    const bzip2_test::Outcome fed = bzip2_test::SerialDecodeWith<units::bzip2::SerialDecoder>(input, arrivals, maxStreams);
    EXPECT_EQ(bzip2_test::Compare(reference, fed), "") << "in pieces of " << chunk << " bytes";
  }
}

struct Sample {
  std::string name;
  std::string plain;
  std::string packed;
};

// What a sample is made of, compressed at `level`: table text of a block and a quarter
// at that block size, runs, random bytes, or a tiny literal input.
enum class Content { Text, Runs, Random, Literal };
struct Recipe {
  const char* name;
  Content content;
  int level;
  const char* literal = "";
};

// Every block size, each with more than one block of text, and runs, random bytes and
// tiny inputs at a few sizes.
constexpr Recipe kRecipes[] = {
    {"text level 1", Content::Text, 1},
    {"text level 2", Content::Text, 2},
    {"text level 3", Content::Text, 3},
    {"text level 4", Content::Text, 4},
    {"text level 5", Content::Text, 5},
    {"text level 6", Content::Text, 6},
    {"text level 7", Content::Text, 7},
    {"text level 8", Content::Text, 8},
    {"text level 9", Content::Text, 9},
    {"runs level 1", Content::Runs, 1},
    {"random bytes level 1", Content::Random, 1},
    {"runs level 9", Content::Runs, 9},
    {"random bytes level 9", Content::Random, 9},
    {"one byte", Content::Literal, 9, "x"},
    {"four equal bytes", Content::Literal, 9, "aaaa"},
    {"empty", Content::Literal, 5, ""},
};

std::string Plain(const Recipe& recipe) {
  const auto seed = static_cast<uint32_t>(recipe.level);
  switch (recipe.content) {
    case Content::Text:
      return TableText(static_cast<size_t>(recipe.level) * 100000 * 5 / 4, seed);
    case Content::Runs:
      return Runs(seed);
    case Content::Random:
      return RandomBytes(150000, seed);
    case Content::Literal:
      break;
  }
  return recipe.literal;
}

Sample MakeSample(const Recipe& recipe) {
  std::string plain = Plain(recipe);
  std::string packed = Compress(plain, recipe.level);
  return {recipe.name, std::move(plain), std::move(packed)};
}

// The samples of kRecipes, in its order, made once.
const std::vector<Sample>& Samples() {
  static const std::vector<Sample> samples = [] {
    std::vector<Sample> list;
    for (const Recipe& recipe : kRecipes) list.push_back(MakeSample(recipe));
    return list;
  }();
  return samples;
}

// The damage and cut tests, long on the large samples, run one test per sample (named
// after it), so that they can run side by side; each makes only its own sample.
class BlockDecoderSample : public ::testing::TestWithParam<size_t> {
 protected:
  const Sample sample = MakeSample(kRecipes[GetParam()]);
};

std::string SampleTestName(const ::testing::TestParamInfo<size_t>& info) {
  std::string name = kRecipes[info.param].name;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Each, BlockDecoderSample, ::testing::Range<size_t>(0, std::size(kRecipes)), SampleTestName);

TEST(BlockDecoder, ValidStreamsDecodeToTheirBytes) {
  for (const Sample& sample : Samples()) {
    SCOPED_TRACE(sample.name);
    bzip2_test::Outcome own = OwnDecode(sample.packed, 1000);
    EXPECT_FALSE(own.failureCode.has_value());
    EXPECT_TRUE(own.output == sample.plain);
    EXPECT_EQ(own.streamEnds, std::vector<uint64_t>{sample.packed.size()});
    ExpectSame(sample.packed);
  }
}

TEST_P(BlockDecoderSample, DamagedStreamsFailAsLibbzip2Does) {
  const std::string& packed = sample.packed;
  const uint64_t bits = packed.size() * 8;
  // Every bit of the header and the first block's fixed fields and tables, then bits
  // spread over the coded symbols, before each block's end and in the end marker; on
  // the larger samples (each flip decodes up to a megabyte twice) fewer of each.
  const bool large = sample.plain.size() > 200000;
  std::vector<uint64_t> flips;
  for (uint64_t bit = 0; bit < std::min<uint64_t>(bits, 420); bit += large ? 23 : 1) flips.push_back(bit);
  const int spread = large ? 6 : 24;
  for (int i = 1; i < spread; ++i) flips.push_back(bits * static_cast<uint64_t>(i) / spread + static_cast<uint64_t>(i % 8));
  for (uint64_t back = 1; back < std::min<uint64_t>(bits, 120); back += large ? 29 : 7) flips.push_back(bits - back);
  for (const units::bzip2::Magic& magic : Markers(packed)) {
    for (uint64_t before = 1; before < 40 && before < magic.bit; before += large ? 19 : 5) flips.push_back(magic.bit - before);
  }
  for (uint64_t bit : flips) {
    SCOPED_TRACE("flipped bit " + std::to_string(bit));
    std::string input = packed;
    input[bit / 8] ^= static_cast<char>(0x80 >> (bit % 8));
    ExpectSame(input);
  }
  // A whole byte destroyed, as by a broken transfer.
  for (size_t at : {size_t{4}, size_t{9}, size_t{14}, packed.size() / 2, packed.size() - 3}) {
    if (at >= packed.size()) continue;
    std::string input = packed;
    input[at] = static_cast<char>(~input[at]);
    ExpectSame(input);
  }
}

TEST_P(BlockDecoderSample, CutStreamsStopWhereLibbzip2Waits) {
  const std::string& packed = sample.packed;
  std::vector<size_t> cuts;
  for (size_t cut = 0; cut < std::min<size_t>(packed.size(), 60); ++cut) cuts.push_back(cut);
  for (int i = 1; i < 10; ++i) cuts.push_back(packed.size() * static_cast<size_t>(i) / 10);
  for (size_t back : {1, 2, 3, 5, 8, 11}) {
    if (back <= packed.size()) cuts.push_back(packed.size() - back);
  }
  for (const units::bzip2::Magic& magic : Markers(packed)) cuts.push_back(magic.bit / 8 + 1);
  for (size_t cut : cuts) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    ExpectSame(packed.substr(0, cut));
  }
}

TEST(BlockDecoder, ConcatenatedStreams) {
  const std::vector<Sample>& s = Samples();
  const std::string text1 = s[0].packed, text9 = s[8].packed, runs = s[9].packed;
  const std::string tiny = s[s.size() - 3].packed, empty = s.back().packed;
  struct Case {
    const char* name;
    std::string input;
    size_t maxStreams;
  } cases[] = {
      {"streams of every block size in a row", text1 + tiny + empty + runs + text9 + tiny, 1000},
      {"one stream more than expected", tiny + tiny, 1},
      {"text after the streams", tiny + text1 + "Missing data\\north.map", 1000},
      {"a header cut after the first stream", text1 + "BZh", 1000},
      {"a block size digit out of range", tiny + "BZh0" + tiny, 1000},
      {"the second stream damaged", tiny + text1.substr(0, 300) + "x" + text1.substr(301), 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectSame(c.input, c.maxStreams);
  }
}

TEST(BlockDecoder, RandomisedBlocks) {
  for (const Sample& sample : Samples()) {
    SCOPED_TRACE(sample.name);
    std::string stream = Randomised(sample.packed);
    if (stream == sample.packed) continue;  // no block to mark (an empty stream)
    ExpectSame(stream);
    std::string wrong = sample.packed;
    WriteBits(wrong, 32 + 80, 1, 1);
    ExpectSame(wrong);
    // The randomisation first touches a block's byte 617: beyond that, the marked blocks
    // decode to other bytes, and with the CRCs of the unmarked ones the first block fails.
    if (sample.plain.size() < 1000) continue;
    bzip2_test::Outcome own = OwnDecode(stream, 1000);
    EXPECT_FALSE(own.failureCode.has_value());
    EXPECT_NE(own.output, sample.plain);
    EXPECT_EQ(OwnDecode(wrong, 1000).failureCode, BZ_DATA_ERROR);
  }
}

// Produce hands out a block in pieces of any size, with the same bytes and CRC.
TEST(BlockDecoder, ProducesInPiecesOfAnySize) {
  const Sample& sample = Samples()[9];  // runs, one block
  const auto* data = reinterpret_cast<const uint8_t*>(sample.packed.data());
  units::bzip2::BlockWorkspace workspace;
  for (size_t piece : {size_t{1}, size_t{3}, size_t{4096}, size_t{1} << 20}) {
    units::bzip2::BlockDecoder block;
    ASSERT_EQ(block.Read(data, sample.packed.size(), 32 + 48, sample.packed.size() * 8, 1, workspace),
              units::bzip2::BlockRead::Decoded);
    std::string out;
    std::string buffer(piece, '\0');
    while (size_t n = block.Produce(buffer.data(), piece)) out.append(buffer.data(), n);
    EXPECT_TRUE(block.done());
    EXPECT_TRUE(block.valid());
    EXPECT_TRUE(out == sample.plain);
    EXPECT_EQ(block.produced(), out.size());
  }
  // Bits cut short of the block's end: it asks for more, never fails.
  units::bzip2::BlockDecoder block;
  for (uint64_t limit : {uint64_t{100}, uint64_t{500}, sample.packed.size() * 4}) {
    EXPECT_EQ(block.Read(data, sample.packed.size(), 32 + 48, limit, 1, workspace),
              units::bzip2::BlockRead::NeedInput);
  }
}

}  // namespace

namespace {

struct Fed {
  std::string output;
  int result = BZ_OK;
  bool handedOver = false;
};

// One stream through our serial decoder in pieces of `piece` bytes, as the sink feeds it.
Fed FeedOneStream(const std::string& input, size_t piece) {
  Fed fed;
  units::bzip2::SerialDecoder decoder;
  decoder.Start();
  std::string buffer(65536, '\0');
  for (size_t at = 0; at < input.size() && fed.result == BZ_OK; at += piece) {
    decoder.next_in = input.data() + at;
    decoder.avail_in = static_cast<unsigned>(std::min(piece, input.size() - at));
    do {
      decoder.next_out = buffer.data();
      decoder.avail_out = static_cast<unsigned>(buffer.size());
      fed.result = decoder.Decompress();
      fed.output.append(buffer.data(), buffer.size() - decoder.avail_out);
    } while (fed.result == BZ_OK && (decoder.avail_in > 0 || decoder.avail_out == 0));
  }
  fed.handedOver = decoder.handedOver();
  return fed;
}

// Our decoder does the work where it can: a block that arrives with the marker after it
// is decoded by it, not silently left to libbzip2; one that trickles in byte by byte, or
// that is damaged, goes to libbzip2 with the same result.
TEST(SerialDecoder, DecodesBlocksItselfAndHandsOverOnlyWhatItMust) {
  const Sample& text = Samples()[1];  // level 2, two blocks
  struct Case {
    const char* name;
    std::string input;
    size_t piece;
    int result;
    bool handedOver;
  } cases[] = {
      {"whole", text.packed, text.packed.size(), BZ_STREAM_END, false},
      {"in pieces of 8 KiB", text.packed, 8192, BZ_STREAM_END, false},
      {"byte by byte", text.packed, 1, BZ_STREAM_END, true},
      {"a block CRC wrong", [&] {
         std::string input = text.packed;
         input[10] = static_cast<char>(input[10] ^ 1);  // inside the first block's stored CRC
         return input;
       }(), text.packed.size(), BZ_DATA_ERROR, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fed fed = FeedOneStream(c.input, c.piece);
    EXPECT_EQ(fed.result, c.result);
    EXPECT_EQ(fed.handedOver, c.handedOver);
    if (c.result == BZ_STREAM_END) {
      EXPECT_TRUE(fed.output == text.plain);
    }
  }
}

}  // namespace
