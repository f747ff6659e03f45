// The language rules on a block's lines alone: the font line, the status caption by Tag,
// the path kept at a switch, the blocks' bases, and installing an embedded font.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Units/run/StatusText.h"
#include "platform/Exception.h"
#include "platform/format/Resources.h"
#include "window/Language.h"
#include "window/PackContents.h"

namespace {

// The payload is the characters alone, with no length or terminator. Ids must fit in 16 bits,
// since the cast would wrap a larger one.
platform::Resource Text(int id, const std::string& text) {
  return {platform::ResourceType::StringTable, static_cast<uint16_t>(id), std::vector<uint8_t>(text.begin(), text.end())};
}

// Builds the archive's bytes and parses them back, so the language functions look texts up in a
// parsed archive and not in the list given here.
platform::ResourceArchive Archive(const std::vector<platform::Resource>& resources) {
  return platform::ResourceArchive::FromBytes(platform::BuildResourceArchive(resources));
}

TEST(Language, FontLineNamesTheResourceBeforeTheBarAndTheFaceAfterIt) {
  struct Case {
    const char* line;
    const char* resource;
    const char* face;
  } cases[] = {
      {"CALADEA|Caladea", "CALADEA", "Caladea"},
      {"Caladea", "", "Caladea"},  // no bar: no resource, the whole line is the face
      {"A|B|C", "A", "B|C"},       // the first bar splits
      {"|Face", "", "Face"},
  };
  // Both functions take the same whole line, so their results must agree on where it splits.
  for (const Case& c : cases) {
    EXPECT_EQ(window::FontResourceName(c.line), c.resource) << c.line;
    EXPECT_EQ(window::FontFaceName(c.line), c.face) << c.line;
  }
}

// Tag 0 leaves a caption alone, a positive Tag picks the line of that index, and a negative one
// picks the line of its absolute value and appends the suffix.
TEST(Language, StatusCaptionFollowsTheTag) {
  const std::vector<std::string> lines = {"F|F", "Checking files", "x", "y", "Downloading "};
  const int downloading = static_cast<int>(units::StatusTextId::Downloading);
  EXPECT_FALSE(window::StatusCaption(lines, 0, "ignored").has_value());
  EXPECT_EQ(window::StatusCaption(lines, 1, "ignored"), QString("Checking files"));
  EXPECT_EQ(window::StatusCaption(lines, -downloading, "data\\a b.txt"), QString("Downloading data\\a b.txt"));
  // The five lines have indices 0 to 4, so 5 is the first one out of range. The error names the
  // absolute index: -5 also reports 5.
  for (int tag : {5, -5, 40}) {
    try {
      (void)window::StatusCaption(lines, tag, "");
      ADD_FAILURE() << "no error for Tag " << tag;
    } catch (const platform::Exception& error) {
      EXPECT_EQ(std::string(error.what()), "List index out of bounds (" + std::to_string(std::abs(tag)) + ")");
    }
  }
}

TEST(Language, SwitchKeepsThePathAfterTheOldText) {
  EXPECT_EQ(window::CaptionSuffix("Downloading data\\map.txt", "Downloading "), "data\\map.txt");
  // A caption that does not begin with the old text holds no path to carry over.
  EXPECT_EQ(window::CaptionSuffix("Something else", "Downloading "), "");
  EXPECT_EQ(window::CaptionSuffix("Downloading x", ""), "");
}

TEST(Language, BlocksEndAtTheFirstEmptyOrMissingText) {
  const int second = window::kLanguageBlockStep;
  // Id 2 is absent, so the first block stops after "one" and never reaches id 3. The second block
  // has its next id, but with no text, which ends it just the same.
  const platform::ResourceArchive archive =
      Archive({Text(0, "A|A"), Text(1, "one"), Text(3, "after a gap"), Text(second, "B|B"), Text(second + 1, ""),
               Text(second + 2, "after an empty one")});
  EXPECT_EQ(window::ReadLanguageBlock(archive, 0), (std::vector<std::string>{"A|A", "one"}));
  EXPECT_EQ(window::ReadLanguageBlock(archive, second), (std::vector<std::string>{"B|B"}));
  EXPECT_EQ(window::FontBlockBases(archive), (std::vector<int>{0, second}));
  EXPECT_TRUE(window::FontBlockBases(Archive({Text(second, "B|B")})).empty()) << "no text 0: no block at all";
}

TEST(Language, FontInstallationNamesTheStepThatFailed) {
  const platform::ResourceArchive archive =
      Archive({{platform::ResourceType::RcData, "NOTAFONT", std::vector<uint8_t>{'n', 'o', 'p', 'e'}}});
  struct Case {
    const char* name;
    const char* step;
  } cases[] = {{"MISSING", "FindResource"}, {"", "FindResource"}, {"notafont", "AddFontMemResourceEx"}};
  // "notafont" finds the entry stored as "NOTAFONT", so the lookup ignores case and the failure
  // comes from the later step, where the four bytes are no font.
  for (const Case& c : cases) {
    const platform::Status installed = window::LoadFontResource(archive, c.name);
    // Fatal, because the next line reads the error, which only a failed status has.
    ASSERT_FALSE(installed.ok()) << c.name;
    EXPECT_EQ(installed.error().context, c.step) << c.name;
  }
}

}  // namespace
