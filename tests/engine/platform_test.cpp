// The platform services the engine relies on: integer conversion, list path checks and
// the mapping of list paths to disk paths.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/Exception.h"
#include "platform/Paths.h"
#include "platform/Text.h"
#include "tests/support/TestServer.h"

namespace platform {
namespace {

TEST(StrToInt64Test, ReadsDecimalAndHexadecimal) {
  struct Case {
    const char* text;
    int64_t value;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"  -17", -17},
      {"+5", 5},
      {"0x5F5E1000", 1600000000},
      {"0X10", 16},
      {"$ff", 255},
      {"0x00000000000000001", 1},  // leading zeros are not significant
      {"0xFFFFFFFFFFFFFFFF", -1},  // all 64 bits
      {"0x8000000000000000", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const Case& c : cases) EXPECT_EQ(StrToInt64(c.text), c.value) << c.text;
}

TEST(StrToInt64Test, RejectsWithTheToolkitMessage) {
  for (const char* text : {"", "0x", "0x0x5", "0x 5", "0x-5", "0x5g", "12a", "0x10000000000000000",
                           "9223372036854775808", "-9223372036854775809", " ", "-"}) {
    try {
      StrToInt64(text);
      ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const EConvertError& e) {
      EXPECT_EQ(std::string(e.what()), "'" + std::string(text) + "' is not a valid integer value");
    }
  }
}

TEST(IsSafeListPathTest, RefusesEveryPathThatLeavesTheFolder) {
  struct Case {
    std::string path;
    bool safe;
  } cases[] = {
      {"game.bin", true},
      {"data\\maps\\a.map", true},
      {"data/maps/a.map", true},
      {"..data\\x", true},  // a name that merely starts with dots
      {"", true},  // the folder itself: nothing outside it
      {"data\\.\\x", true},
      {"data\\\\x", true},
      {"data\\", true},
      {"a:b", false},  // drive-relative
      {"..\\evil.dll", false},
      {"data\\..\\..\\evil", false},
      {"data/../../evil", false},
      {"\\evil", false},
      {"/etc/passwd", false},
      {"\\\\server\\share\\x", false},
      {"C:\\Windows\\x", false},
      {"C:x", false},
      {"data\\x\\..", false},
      {"..", false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSafeListPath(c.path), c.safe) << c.path;
}

TEST(DiskPathTest, ReusesNamesThatDifferOnlyInCase) {
  test_support::TempDir dir;
  dir.Write("Data/Maps/One.map", "x");
  EXPECT_EQ(DiskPath((dir.Path() / "data\\maps\\one.MAP").string()).string(),
            (dir.Path() / "Data/Maps/One.map").string());
  // Components below a missing folder are kept as written.
  EXPECT_EQ(DiskPath((dir.Path() / "DATA\\new\\Two.map").string()).string(),
            (dir.Path() / "Data/new/Two.map").string());
}

TEST(DiskPathTest, UnderABaseFolderTheBaseIsTakenAsItIs) {
  test_support::TempDir dir;
  // A base folder whose name holds a backslash and letters of either case.
  const std::filesystem::path base = dir.Path() / "Games\\Old";
  dir.Write("Games\\Old/Bin/Game.sh", "x");
  EXPECT_EQ(DiskPathUnder(base, "bin\\game.SH"), base / "Bin/Game.sh");
  EXPECT_EQ(DiskPathUnder(base, "BIN\\new\\x"), base / "Bin/new/x");
  EXPECT_EQ(DiskPathUnder(base, ""), base / "");
  // Without a base it is DiskPath, relative to the current folder.
  EXPECT_EQ(DiskPathUnder({}, "a\\b"), DiskPath("a\\b"));
}

TEST(ExtractFilePathTest, KeepsUpToTheLastSeparatorOrColon) {
  EXPECT_EQ(ExtractFilePath("system\\game.bin"), "system\\");
  EXPECT_EQ(ExtractFilePath("a\\b\\c.exe"), "a\\b\\");
  EXPECT_EQ(ExtractFilePath("game.bin"), "");
  EXPECT_EQ(ExtractFilePath("C:game.bin"), "C:");
}

}  // namespace
}  // namespace platform
