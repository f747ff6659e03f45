// The SHA-256 validator on its own: it judges a file only when the list gives a digest,
// takes the digest always for a file staged resumably (whose checkpoints carry its
// state), and a continued file's digest goes on only from a state of its kept bytes.
#include "Units/fetch/Sha256Check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "tests/support/Bytes.h"

namespace test_support {
namespace {

const std::string kFile = NoiseBytes(9'000, 12);

void Feed(units::Sha256Check& check, std::string_view bytes) {
  for (size_t at = 0; at < bytes.size(); at += 1000) {
    const std::string_view part = bytes.substr(at, 1000);
    check.Update(part.data(), part.size());
  }
}

TEST(Sha256Check, JudgesAFileOnlyWhenTheListGivesADigest) {
  const std::string other = std::string(kFile).replace(100, 1, "\x02");
  struct Case {
    const char* name;
    bool listed, always;
    std::string bytes;
    bool matches, digestTaken;
  } cases[] = {
      {"listed, the file", true, false, kFile, true, true},
      {"listed, another file", true, false, other, false, true},
      {"listed, resumable, another file", true, true, other, false, true},
      {"not listed", false, false, other, true, false},
      {"not listed, resumable", false, true, other, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    units::Sha256Check check(c.listed ? std::optional(platform::Sha256Of(kFile)) : std::nullopt, c.always);
    Feed(check, c.bytes);
    ASSERT_EQ(check.Digest() != nullptr, c.digestTaken);
    if (c.digestTaken) {
      EXPECT_EQ(check.Digest()->BytesTaken(), c.bytes.size());
    }
    EXPECT_EQ(check.Matches(), c.matches);
  }
}

TEST(Sha256Check, ContinuedFileGoesOnOnlyFromAStateOfItsKeptBytes) {
  const std::string_view kept = std::string_view(kFile).substr(0, 5555);
  platform::Sha256 before;
  before.Update(kept.data(), kept.size());
  const platform::Sha256State saved = before.Save();

  for (bool rightState : {true, false}) {
    SCOPED_TRACE(rightState ? "state of the kept bytes" : "state of one byte more");
    units::Sha256Check check(platform::Sha256Of(kFile), /*always=*/true);
    const bool continued = check.GoOnFrom(saved, rightState ? kept.size() : kept.size() + 1);
    EXPECT_EQ(continued, rightState);
    // Refused, the check is as it was: a fresh digest over the whole file.
    Feed(check, continued ? std::string_view(kFile).substr(kept.size()) : std::string_view(kFile));
    EXPECT_TRUE(check.Matches());
  }
}

}  // namespace
}  // namespace test_support
