// The status texts compiled into the engine come from the string table's source at build
// time (stringsblock): compiled, they must be the very bytes that Stampwright bakes into
// the launcher from that file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Units/run/EnglishTexts.h"
#include "platform/FileHandle.h"
#include "tools/stampwright/StringsFile.h"

namespace {

// The block at 10 of strings_block.txt, made into literals by the same build step.
std::vector<std::string> CompiledFixtureBlock() {
  return {
#include "strings_block.inc"
  };
}

std::vector<std::string> BlockOf(const std::string& source, uint16_t base) {
  auto content = platform::ReadWholeFile(source);
  EXPECT_TRUE(content) << content.error().Message();
  if (!content) return {};
  const stampwright::StringsFile table = stampwright::ParseStringsFile(*content);
  EXPECT_EQ(table.error, "") << source;
  return stampwright::LanguageBlock(table, base);
}

TEST(EnglishTexts, AreTheCompiledBytesOfTheStringTableSource) {
  const struct {
    const char* what;
    std::vector<std::string> compiled;
    std::string source;
    uint16_t base;
    size_t texts;
  } cases[] = {
      {"the engine's English texts", units::EnglishTexts(), STRINGS_FILE, 0, 18},
      {"quotes, escapes, UTF-8, control bytes", CompiledFixtureBlock(), STRINGS_BLOCK_FIXTURE, 10, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> expected = BlockOf(c.source, c.base);
    EXPECT_EQ(expected.size(), c.texts);
    EXPECT_EQ(c.compiled, expected);
  }
}

}  // namespace
