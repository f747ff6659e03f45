/*
 * Tests the cutter that splits a byte stream into chunks at places chosen by content, and the
 * digester that adds a SHA-256 to each chunk. Cuts are the end offsets of chunks, in rising order,
 * with the last one at the input's size. Both classes take input through Feed in pieces of any
 * size, append what they find to the caller's vector, and need Finish to close the last chunk.
 * CutAll does the same in one call and serves as the reference for the piecewise runs. Inputs come
 * from fixed seeds, so a failure can be repeated.
 */
#include "Units/chunks/ContentChunker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace units::chunks {
namespace {

// The C++ standard fixes the output of mt19937, so a seed gives the same bytes with every library;
// the low 8 bits of each number are kept.
std::vector<uint8_t> RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes(size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// Text-like input: words from a small vocabulary, so that the cutter sees repeats.
std::vector<uint8_t> WordBytes(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"unit ", "tower ", "river ", "gold ", "\n", "attack=", "7 ", "[side]\n"};
  std::mt19937 random(seed);
  std::vector<uint8_t> bytes;
  // The longest word has 7 bytes, so the loop ends at most 6 bytes past size and never
  // reallocates; the resize below then cuts the last word short if needed.
  bytes.reserve(size + 16);
  while (bytes.size() < size) {
    const std::string word = kWords[random() % std::size(kWords)];
    bytes.insert(bytes.end(), word.begin(), word.end());
  }
  bytes.resize(size);
  return bytes;
}

// Small parameters so that a test input holds many chunks.
constexpr ChunkerParameters kSmall{1024, 4096, 12000};

// Checks that the chunks cover the input without gaps and keep the length bounds. With kSmall and
// size 17700, cuts 5000, 17000, 17700 pass: the lengths are 5000, 12000 and 700, and the minimum
// does not bind the last chunk.
void ExpectWellFormed(const std::vector<uint64_t>& cuts, uint64_t size, const ChunkerParameters& p) {
  ASSERT_FALSE(cuts.empty());
  EXPECT_EQ(cuts.back(), size);
  uint64_t start = 0;
  for (size_t i = 0; i < cuts.size(); ++i) {
    // Has to stop here on a cut that does not advance, because the unsigned subtraction below
    // would wrap.
    ASSERT_GT(cuts[i], start) << "cut " << i;
    const uint64_t length = cuts[i] - start;
    EXPECT_LE(length, p.maxLength) << "cut " << i;
    if (i + 1 < cuts.size()) {
      EXPECT_GE(length, p.minLength) << "cut " << i;
    }
    start = cuts[i];
  }
}

TEST(ContentChunker, CutsAreTheSameWhateverThePieces) {
  const std::vector<uint8_t> input = RandomBytes(600'000, 1);
  const std::vector<uint64_t> whole = CutAll(input, kSmall);
  ExpectWellFormed(whole, input.size(), kSmall);
  // The sizes run from many calls per chunk to several chunks per call: 65536 bytes hold at least
  // five cuts, as no chunk exceeds 12000.
  for (const size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{1000}, size_t{4097}, size_t{65536}}) {
    ContentChunker chunker(kSmall);
    std::vector<uint64_t> cuts;
    for (size_t at = 0; at < input.size(); at += piece) {
      chunker.Feed(std::span(input).subspan(at, std::min(piece, input.size() - at)), cuts);
    }
    chunker.Finish(cuts);
    EXPECT_EQ(cuts, whole) << "pieces of " << piece;
  }
}

TEST(ContentChunker, LengthsStayWithinTheBoundsOnAnyInput) {
  struct Case {
    const char* name;
    std::vector<uint8_t> input;
  } cases[] = {
      {"random", RandomBytes(500'000, 2)},
      {"words", WordBytes(500'000, 3)},
      {"zeros", std::vector<uint8_t>(500'000, 0)},
      {"shorter than the minimum", RandomBytes(kSmall.minLength - 1, 4)},
      {"one byte", {7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectWellFormed(CutAll(c.input, kSmall), c.input.size(), kSmall);
  }
  // No bytes means no chunks, which ExpectWellFormed would reject, so this is checked apart.
  EXPECT_TRUE(CutAll({}, kSmall).empty());
}

// On varied content most cuts come from the hash, not from the maximum, and lengths
// gather around the average.
TEST(ContentChunker, VariedContentIsCutByContentNearTheAverage) {
  const std::vector<uint8_t> input = RandomBytes(4'000'000, 5);
  const std::vector<uint64_t> cuts = CutAll(input, kSmall);
  size_t atMax = 0;
  uint64_t start = 0;
  for (const uint64_t cut : cuts) {
    // The comparison yields 0 or 1, so this counts the chunks of exactly the maximum length.
    atMax += cut - start == kSmall.maxLength;
    start = cut;
  }
  const double average = static_cast<double>(input.size()) / static_cast<double>(cuts.size());
  // The bounds are 3072 and 6144 bytes, which for 4,000,000 bytes means between 652 and 1302
  // chunks.
  EXPECT_GT(average, kSmall.averageLength * 0.75);
  EXPECT_LT(average, kSmall.averageLength * 1.5);
  EXPECT_LT(atMax, cuts.size() / 4);
}

// Cutting a file after an insertion: the cuts before it stay, the cuts well after it
// move by the inserted length, and only the chunks around it change their content.
TEST(ContentChunker, AnInsertionMovesOnlyTheCutsNearIt) {
  const std::vector<uint8_t> original = WordBytes(1'500'000, 6);
  struct Case {
    size_t at;
    size_t length;
  } cases[] = {{100, 1}, {5000, 37}, {700'000, 4096}, {1'499'000, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE("insert " + std::to_string(c.length) + " at " + std::to_string(c.at));
    std::vector<uint8_t> changed = original;
    const std::vector<uint8_t> inserted = RandomBytes(c.length, static_cast<uint32_t>(c.at));
    changed.insert(changed.begin() + static_cast<ptrdiff_t>(c.at), inserted.begin(), inserted.end());

    ChunkDigester before(kSmall), after(kSmall);
    std::vector<Chunk> oldChunks, newChunks;
    before.Feed(original, oldChunks);
    before.Finish(oldChunks);
    after.Feed(changed, newChunks);
    after.Finish(newChunks);

    // Chunks are matched by content and not by offset, so one that merely moved is not counted as
    // fresh.
    std::set<platform::Sha256Digest> oldDigests;
    for (const Chunk& chunk : oldChunks) oldDigests.insert(chunk.sha256);
    size_t fresh = 0;
    for (const Chunk& chunk : newChunks) fresh += !oldDigests.count(chunk.sha256);
    EXPECT_GE(fresh, 1u);
    EXPECT_LE(fresh, 3u) << "of " << newChunks.size() << " chunks";

    for (const Chunk& chunk : oldChunks) {
      // The end is exclusive: a chunk ending at 5000 holds bytes up to 4999 and is untouched by an
      // insertion at 5000. For the insertion at 100 no chunk qualifies, since the first is at
      // least 1024 long.
      if (chunk.offset + chunk.length <= c.at) {
        EXPECT_TRUE(std::any_of(newChunks.begin(), newChunks.end(), [&](const Chunk& n) {
          return n.offset == chunk.offset && n.sha256 == chunk.sha256;
        })) << "chunk at " << chunk.offset << " before the insertion moved";
      }
    }
  }
}

TEST(ChunkDigester, DigestsAreThoseOfTheChunksBytes) {
  const std::vector<uint8_t> input = WordBytes(300'000, 7);
  const std::vector<uint64_t> cuts = CutAll(input, kSmall);
  ChunkDigester digester(kSmall);
  std::vector<Chunk> chunks;
  // A chunk of up to 12000 bytes can span four of these pieces, so its digest has to carry over
  // from one Feed to the next.
  for (size_t at = 0; at < input.size(); at += 5000) {
    digester.Feed(std::span(input).subspan(at, std::min<size_t>(5000, input.size() - at)), chunks);
  }
  digester.Finish(chunks);
  ASSERT_EQ(chunks.size(), cuts.size());
  uint64_t start = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].offset, start);
    EXPECT_EQ(chunks[i].offset + chunks[i].length, cuts[i]);
    const std::string_view bytes(reinterpret_cast<const char*>(input.data() + start), chunks[i].length);
    EXPECT_EQ(chunks[i].sha256, platform::Sha256Of(bytes)) << "chunk " << i;
    start = cuts[i];
  }
}

// The cuts of a published file must come out the same on every launcher: a change to the
// gear table, the masks or the tests moves them, and needs a new index version.
TEST(ContentChunker, CutsOfAFixedInputArePinned) {
  std::vector<uint8_t> input(200'000);
  uint32_t state = 12345;
  for (uint8_t& b : input) {
    // Unsigned arithmetic wraps at 2^32 on every platform, so the input needs no library
    // generator; the first byte is 220.
    state = state * 1103515245u + 12345u;
    b = static_cast<uint8_t>(state >> 16);
  }
  const std::vector<uint64_t> cuts = CutAll(input, kSmall);
  std::string joined;
  for (const uint64_t cut : cuts) joined += std::to_string(cut) + " ";
  EXPECT_EQ(platform::Sha256Hex(platform::Sha256Of(joined)), "5bfe4b1562af93e266602a8fce3cd15ed9e31a8905b0985f78949fc07cdc510d") << joined;
}

TEST(ContentChunker, ParametersAreChecked) {
  // Valid and invalid rows meet at the limits: 64 against 63 for the minimum, the level's capacity
  // against one more for the maximum, and equal lengths against a minimum or average one too
  // large.
  struct Case {
    ChunkerParameters parameters;
    int level;
    bool valid;
  } cases[] = {
      {kDefaultChunking, 9, true},
      {{64, 64, 64}, 1, true},
      {{1024, 4096, MaxChunkLengthForLevel(1)}, 1, true},
      {{1024, 4096, MaxChunkLengthForLevel(1) + 1}, 1, false},
      {{63, 4096, 8192}, 9, false},
      {{4097, 4096, 8192}, 9, false},
      {{1024, 8193, 8192}, 9, false},
      {kDefaultChunking, 0, false},
      {kDefaultChunking, 10, false},
      {{262'144, 524'288, 719'985}, 9, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckParameters(c.parameters, c.level).ok(), c.valid)
        << c.parameters.minLength << "/" << c.parameters.averageLength << "/" << c.parameters.maxLength << " at "
        << c.level;
  }
  EXPECT_EQ(MaxChunkLengthForLevel(9), 719'984u);
}

}  // namespace
}  // namespace units::chunks
