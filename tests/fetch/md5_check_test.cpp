// The MD5 validator on its own: the listed file and nothing else matches, in whatever
// pieces its bytes arrive; a file of several streams knows when it is complete; a
// continued file's digest goes on from a saved state only when that state counts the
// kept bytes.
#include "Units/fetch/Md5Check.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tests/support/Bytes.h"

namespace test_support {
namespace {

const std::string kFile = NoiseBytes(10'000, 11);

void Feed(units::Md5Check& check, std::string_view bytes, size_t piece) {
  for (size_t at = 0; at < bytes.size(); at += piece) {
    const std::string_view part = bytes.substr(at, piece);
    check.Update(part.data(), part.size());
  }
}

TEST(Md5Check, OnlyTheListedFileMatchesInWhateverPiecesItArrives) {
  struct Case {
    const char* name;
    std::string bytes;
    bool matches;
  } cases[] = {
      {"the file", kFile, true},
      {"one byte changed", std::string(kFile).replace(5000, 1, "\x01"), false},
      {"one byte short", kFile.substr(0, kFile.size() - 1), false},
      {"one byte more", kFile + "x", false},
      {"nothing", "", false},
  };
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{4096}, kFile.size() + 1}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      units::Md5Check check(Md5(kFile));
      Feed(check, c.bytes, piece);
      EXPECT_EQ(check.Matches(), c.matches);
    }
  }
}

// A file of several streams is complete as soon as its bytes are the listed file; asking
// does not finish the digest.
TEST(Md5Check, MatchesSoFarOnlyOnceTheWholeFileIsThere) {
  units::Md5Check check(Md5(kFile));
  Feed(check, std::string_view(kFile).substr(0, 6000), 1000);
  EXPECT_FALSE(check.MatchesSoFar());
  Feed(check, std::string_view(kFile).substr(6000), 1000);
  EXPECT_TRUE(check.MatchesSoFar());
  EXPECT_TRUE(check.MatchesSoFar());
  EXPECT_TRUE(check.Matches());
}

TEST(Md5Check, ContinuedFileGoesOnOnlyFromAStateOfItsKeptBytes) {
  const std::string_view kept = std::string_view(kFile).substr(0, 4321);
  platform::Md5 before;
  before.Update(kept.data(), kept.size());
  const platform::Md5State saved = before.Save();

  units::Md5Check continued(Md5(kFile));
  ASSERT_TRUE(continued.GoOnFrom(saved, kept.size()));
  EXPECT_EQ(continued.Digest().BytesTaken(), kept.size());
  Feed(continued, std::string_view(kFile).substr(kept.size()), 777);
  EXPECT_TRUE(continued.Matches());

  // A state that counts other bytes than those kept, or one no digest can be in, is
  // refused, and the check goes on as it was.
  platform::Md5State impossible = saved;
  impossible.fill(0xFF);
  for (const auto& [state, taken] : {std::pair{saved, kept.size() + 1}, std::pair{saved, kept.size() - 1},
                                     std::pair{impossible, kept.size()}}) {
    units::Md5Check check(Md5(kFile));
    EXPECT_FALSE(check.GoOnFrom(state, taken));
    Feed(check, kFile, 4096);
    EXPECT_TRUE(check.Matches());
  }
}

}  // namespace
}  // namespace test_support
