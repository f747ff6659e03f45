// List paths: which stay inside the installation folder, and where they lie on disk.
#include "Units/list/ListPath.h"

#include <gtest/gtest.h>

#include "tests/support/TestServer.h"

namespace units {
namespace {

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

TEST(SameFileKeyTest, GivesEverySpellingOfOneFileOneKey) {
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"d\\x.txt", "d/x.txt"},
      {"d/x.txt", "d/x.txt"},
      {"D\\X.TXT", "d/x.txt"},
      {"d\\.\\x.txt", "d/x.txt"},
      {".\\d\\x.txt", "d/x.txt"},
      {"d\\\\x.txt", "d/x.txt"},
      {"d//.//x.txt", "d/x.txt"},
      {"x.txt", "x.txt"},
      {"\xC3\x84\\\xC3\x96.txt", "\xC3\xA4/\xC3\xB6.txt"},  // letters beyond ASCII fold too
      {"d\\..\\x.txt", "d/../x.txt"},  // ".." stays: such a path is refused anyway
      {"d\\x.txt.", "d/x.txt."},
      {".", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SameFileKey(c.path), c.key) << c.path;
}

TEST(ReadListPathTest, KeepsUtf8AndCutsWhatThePathFieldsCannotHold) {
  const std::string smile = "\xF0\x9F\x98\x80";  // four bytes, two UTF-16 units
  struct Case {
    std::string listed;
    std::string kept;
    bool tooLong;
  } cases[] = {
      {"", "", false},
      {"data\\D\u00FCr\\a.txt", "data\\D\u00FCr\\a.txt", false},
      {"bad\xFF", "bad\xEF\xBF\xBD", false},  // a malformed byte reads as U+FFFD
      {std::string(4094, 'x'), std::string(4094, 'x'), false},
      {std::string(4095, 'x'), std::string(4095, 'x'), true},
      {std::string(9000, 'x'), std::string(4095, 'x'), true},
      // The cut at 4095 would split the character that begins at byte 4093.
      {std::string(4093, 'x') + smile, std::string(4093, 'x'), true},
      {std::string(8190, 'x') + smile + "yy", std::string(4095, 'x'), true},
  };
  for (const Case& c : cases) {
    ListPathText read = ReadListPath(c.listed);
    EXPECT_EQ(read.path, c.kept) << c.listed.size();
    EXPECT_EQ(read.tooLong, c.tooLong) << c.listed.size();
  }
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

TEST(InstallPathTest, ResolvesBelowTheInstallationFolderWhateverTheCurrentFolder) {
  test_support::TempDir dir;
  dir.Write("Data/One.map", "x");
  EXPECT_EQ(InstallPath(dir.Path().string(), "data\\one.map"), dir.Path() / "Data/One.map");
  EXPECT_EQ(InstallPath(dir.Path().string() + "/", "new\\two.map"), dir.Path() / "new/two.map");
}

TEST(DiskPathUnderTest, TakesTheBaseFolderAsItIs) {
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

}  // namespace
}  // namespace units
