// Which language the window starts in, on values alone: the player's locale read as
// gettext reads it, a locale matched against the blocks' codes, the remembered choice
// before both, and the file that remembers it, written and read in a real folder.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/format/Resources.h"
#include "tests/support/TestServer.h"
#include "window/Language.h"
#include "window/LanguageChoice.h"

namespace fs = std::filesystem;

namespace {

using window::CarriedLanguage;

TEST(LanguageChoice, PreferredLanguagesFollowTheLocaleVariablesAsGettextReadsThem) {
  struct Case {
    const char* what;
    window::LocaleVariables variables;
    std::vector<std::string> preferred;
  } cases[] = {
      {"nothing set", {}, {}},
      {"LANG alone, codeset dropped", {"", "", "", "ar_EG.UTF-8"}, {"ar_eg"}},
      {"LC_MESSAGES before LANG", {"", "", "de_DE.UTF-8", "ar_EG.UTF-8"}, {"de_de"}},
      {"LC_ALL before both", {"", "pt_BR.UTF-8", "de_DE", "ar_EG"}, {"pt_br"}},
      {"modifier dropped, case folded, '-' as '_'", {"", "", "", "sr-Latn@latin"}, {"sr_latn"}},
      {"LANGUAGE's list first", {"fr:ar_EG:de", "", "", "en_GB.UTF-8"}, {"fr", "ar_eg", "de", "en_gb"}},
      {"LANGUAGE ignored under the C locale", {"ar", "C", "", ""}, {}},
      {"LANGUAGE ignored without a locale", {"ar", "", "", ""}, {}},
      {"POSIX names no language", {"", "", "", "POSIX"}, {}},
      {"C.UTF-8 names no language", {"", "", "", "C.UTF-8"}, {}},
      {"a language named twice counts once", {"de:de_DE", "", "", "de_DE.UTF-8"}, {"de", "de_de"}},
      {"empty entries of LANGUAGE skipped", {"::ar::", "", "", "en_US"}, {"ar", "en_us"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(window::PreferredLanguages(c.variables), c.preferred) << c.what;
  }
}

TEST(LanguageChoice, LocaleMatchesAFullCodeBeforeALanguageAlone) {
  const std::vector<CarriedLanguage> languages = {{0, "en"}, {100, "ar"}, {200, "pt_BR"}, {300, "pt"}, {400, ""}};
  struct Case {
    std::vector<std::string> preferred;
    std::optional<int> base;
  } cases[] = {
      {{"ar"}, 100},
      {{"ar_eg"}, 100},                // the language alone matches
      {{"pt_br"}, 200},                // the full code first
      {{"pt_pt"}, 200},                // no full match: the first block of that language
      {{"pt"}, 300},                   // "pt" is a full code too
      {{"fr", "de", "ar_SA"}, 100},    // the earliest preferred language that any block matches
      {{"fr", "en_us", "ar"}, 0},      // before a later one that matches in full
      {{"fr"}, std::nullopt},
      {{}, std::nullopt},
      {{"EN-gb"}, 0},                  // as the environment may spell it
  };
  for (const Case& c : cases) {
    EXPECT_EQ(window::LocaleLanguage(languages, c.preferred), c.base) << testing::PrintToString(c.preferred);
  }
}

TEST(LanguageChoice, RememberedChoiceBeatsTheLocaleWhichBeatsTheFirstBlock) {
  const std::vector<CarriedLanguage> languages = {{0, "en"}, {100, "ar"}, {200, "de"}};
  struct Case {
    const char* what;
    std::optional<int> remembered;
    std::vector<std::string> preferred;
    int start;
  } cases[] = {
      {"nothing known", std::nullopt, {}, 0},
      {"the locale's language", std::nullopt, {"de_at"}, 200},
      {"an unknown locale: the first block", std::nullopt, {"xx_yy"}, 0},
      {"the choice over the locale", 100, {"de_at"}, 100},
      {"a choice of the first block over the locale", 0, {"ar"}, 0},
      {"a choice of no carried block is ignored", 300, {"ar"}, 100},
      {"a choice between blocks is ignored", 150, {}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(window::StartLanguage(languages, c.remembered, c.preferred), c.start) << c.what;
  }
  EXPECT_EQ(window::StartLanguage({}, 100, {"ar"}), 0) << "no blocks at all";
}

TEST(LanguageChoice, ChoiceLiesBesideTheStateCacheUnderTheLaunchersOwnName) {
  // Compared as paths: Windows writes the folders with its own separator.
  EXPECT_EQ(fs::path(window::LanguageChoicePath("/games/moor/", "system\\game.exe")),
            fs::path("/games/moor/system/.launcher" PLATFORM_OWN_NAME_MARK "language.dat"));
  EXPECT_EQ(fs::path(window::LanguageChoicePath("/games/moor", "game.exe")),
            fs::path("/games/moor/.launcher" PLATFORM_OWN_NAME_MARK "language.dat"));
}

TEST(LanguageChoice, WrittenChoiceReadsBackAndDamagedFilesAreNoChoice) {
  test_support::TempDir dir;
  // The game's folder does not exist before the first update.
  const std::string path = window::LanguageChoicePath(dir.Path().string(), "bin\\game.sh");
  EXPECT_EQ(window::ReadLanguageChoice(path), std::nullopt) << "no file yet";
  ASSERT_TRUE(window::WriteLanguageChoice(path, 100).ok());
  EXPECT_EQ(window::ReadLanguageChoice(path), 100);
  ASSERT_TRUE(window::WriteLanguageChoice(path, 0).ok());
  EXPECT_EQ(window::ReadLanguageChoice(path), 0);
  // Replaced, never rewritten: nothing else is left in the folder.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.Path() / "bin")) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{".launcher" PLATFORM_OWN_NAME_MARK "language.dat"});

  struct Case {
    const char* content;
    std::optional<int> choice;
  } cases[] = {
      {"200", 200},     {"200\n", 200},   {"65500\n", 65500}, {"", std::nullopt},    {"\n", std::nullopt},
      {"abc", std::nullopt},  {"100x", std::nullopt}, {"-100", std::nullopt}, {" 100", std::nullopt},
      {"100\n\n", std::nullopt}, {"123456", std::nullopt}, {"1000000000000", std::nullopt},
  };
  for (const Case& c : cases) {
    dir.Write(fs::path("bin") / ".launcher" PLATFORM_OWN_NAME_MARK "language.dat", c.content);
    EXPECT_EQ(window::ReadLanguageChoice(path), c.choice) << '"' << c.content << '"';
  }
  // Something other than a file in its place is no choice either, and reading it ends.
#ifndef _WIN32
  fs::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(window::ReadLanguageChoice(path), std::nullopt) << "a FIFO";
#endif
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_EQ(window::ReadLanguageChoice(path), std::nullopt) << "a folder";
}

TEST(LanguageChoice, BlocksCarryTheirCodesPastTheirLastLine) {
  auto text = [](int id, const std::string& t) {
    return platform::Resource{platform::ResourceType::StringTable, static_cast<uint16_t>(id),
                              std::vector<uint8_t>(t.begin(), t.end())};
  };
  const platform::ResourceArchive archive = platform::ResourceArchive::FromBytes(platform::BuildResourceArchive(
      {text(0, "A|A"), text(1, "one"), text(99, "en"), text(100, "B|B"), text(200, "C|C"), text(299, "de")}));
  const std::vector<CarriedLanguage> languages = window::CarriedLanguages(archive);
  ASSERT_EQ(languages.size(), 3u);
  EXPECT_EQ(languages[0].base, 0);
  EXPECT_EQ(languages[0].code, "en");
  EXPECT_EQ(languages[1].code, "") << "a block without a code";
  EXPECT_EQ(languages[2].code, "de");
  EXPECT_EQ(window::ReadLanguageBlock(archive, 0), (std::vector<std::string>{"A|A", "one"})) << "the code is no line";
}

}  // namespace
