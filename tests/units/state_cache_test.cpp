/*
 * Checks on real temporary folders where the state cache file lies, how its bytes become a 64-bit
 * value and back, and how a failed write is reported. Reading is lenient: a missing or short file
 * leaves the absent bytes zero, and bytes past the eighth are ignored. Writing leaves exactly
 * eight bytes, and a missing folder raises platform::Exception.
 */
#include "Units/StateCache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/Exception.h"
#include "tests/support/TestServer.h"

namespace units {
namespace {

TEST(StateCacheTest, PathIsLauncherFolderThenGameFolder) {
  test_support::TempDir dir;
  std::string base = dir.Path().string();
  // The game file's name is dropped, its backslash becomes a slash, and the base's trailing slash
  // is not doubled.
  EXPECT_EQ(StateCachePath(base + "/", "system\\game.bin"), base + "/system/data.dat");
  EXPECT_EQ(StateCachePath(base, "game.bin"), base + "/data.dat");
  EXPECT_EQ(StateCachePath(base, ""), base + "/data.dat");
  // An existing folder under another letter case is the one used.
  std::filesystem::create_directories(dir.Path() / "System");
  EXPECT_EQ(StateCachePath(base, "system\\game.bin"), base + "/System/data.dat");
}

TEST(StateCacheTest, ReadsUpToEightBytesLowestFirst) {
  test_support::TempDir dir;
  struct Case {
    std::string bytes;
    uint64_t bits;
  } cases[] = {
      {"", 0},
      {"\x01\x02\x03", 0x030201},  // a short file fills only the low bytes
      {std::string("\x00\x00\x00\x00\x00\x00\xF0\x3F", 8), 0x3FF0000000000000},
      {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C", 0x0807060504030201},  // 12 bytes
  };
  for (const Case& c : cases) {
    dir.Write("data.dat", c.bytes);
    EXPECT_EQ(ReadStoredTimestamp((dir.Path() / "data.dat").string()).bits, c.bits) << c.bytes.size();
  }
  EXPECT_EQ(ReadStoredTimestamp((dir.Path() / "none.dat").string()).bits, 0u);
}

TEST(StateCacheTest, WriteThenReadGivesTheSameBitsAndExactlyEightBytes) {
  test_support::TempDir dir;
  std::string path = (dir.Path() / "data.dat").string();
  // These 31 bytes would show through below if the write did not cut the file to eight.
  dir.Write("data.dat", "previous content that is longer");
  WriteStoredTimestamp(path, Timestamp{0x0102030405060708});
  EXPECT_EQ(dir.Read("data.dat"), "\x08\x07\x06\x05\x04\x03\x02\x01");
  EXPECT_EQ(ReadStoredTimestamp(path).bits, 0x0102030405060708u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

TEST(StateCacheTest, WriteIntoAMissingFolderRaisesTheCreateError) {
  test_support::TempDir dir;
  std::string path = (dir.Path() / "missing" / "data.dat").string();
  try {
    WriteStoredTimestamp(path, Timestamp{1});
    FAIL() << "no error";
  } catch (const platform::Exception& e) {
    // rfind from position 0 matches only at the start, so the message may go on after this prefix.
    EXPECT_EQ(std::string(e.what()).rfind("Cannot create file \"" + path + "\".", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace units
