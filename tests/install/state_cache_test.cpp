/*
 * Checks how an eight-byte timestamp is kept in data.dat: where the file goes, how it is read and
 * written, which stored values are accepted and when the cache takes another name. ReadStored
 * wraps the reads that must succeed; where a failure is expected, the result is examined directly.
 * Tests that touch the disk each make their own TempDir, so they share no files and can run in any
 * order.
 */
#include "platform/AtomicFile.h"
#include "Units/install/StateCache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/TestServer.h"

namespace units {
namespace {

// The value read; a read that fails fails the test.
Timestamp ReadStored(const std::string& path) {
  platform::Result<Timestamp> read = ReadStoredTimestamp(path);
  EXPECT_TRUE(read) << (read ? "" : read.error().Message());
  // All bits set matches no value expected below, so a failed read cannot pass for the 0 that a
  // missing file gives.
  return read ? *read : Timestamp{~uint64_t{0}};
}

TEST(StateCacheTest, PathIsLauncherFolderThenGameFolder) {
  test_support::TempDir dir;
  std::string base = dir.Path().string();
  EXPECT_EQ(StateCachePath(base + "/", "system\\game.bin"), base + "/system/data.dat");
  EXPECT_EQ(StateCachePath(base, "game.bin"), base + "/data.dat");
  EXPECT_EQ(StateCachePath(base, ""), base + "/data.dat");
  // An existing folder under another letter case is the one used.
  std::filesystem::create_directories(dir.Path() / "System");
  // The order matters: the first check ran before "System" existed, so it kept the list's own
  // spelling.
  EXPECT_EQ(StateCachePath(base, "system\\game.bin"), base + "/System/data.dat");
}

TEST(StateCacheTest, ReadsUpToEightBytesLowestFirst) {
  test_support::TempDir dir;
  // The case with zero bytes passes its length, since a string built from the bare literal would
  // end at the first zero and be empty.
  struct Case {
    std::string bytes;
    uint64_t bits;
  } cases[] = {
      {"", 0},
      {"\x01\x02\x03", 0x030201},  // a short file fills only the low bytes
      {std::string("\x00\x00\x00\x00\x00\x00\xF0\x3F", 8), 0x3FF0000000000000},
      {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C", 0x0807060504030201},  // 12 bytes
  };
  // The first byte is the lowest: 01 02 03 gives 0x01 + 0x0200 + 0x030000 = 0x030201. Of twelve
  // bytes, 09 to 0C are ignored.
  for (const Case& c : cases) {
    dir.Write("data.dat", c.bytes);
    EXPECT_EQ(ReadStored((dir.Path() / "data.dat").string()).bits, c.bits) << c.bytes.size();
  }
  // A missing file is not an error here; ReadStored would fail the test if it were.
  EXPECT_EQ(ReadStored((dir.Path() / "none.dat").string()).bits, 0u);
}

TEST(StateCacheTest, WriteThenReadGivesTheSameBitsAndExactlyEightBytes) {
  test_support::TempDir dir;
  std::string path = (dir.Path() / "data.dat").string();
  // These 31 bytes would leave a tail behind if the write did not replace the whole content.
  dir.Write("data.dat", "previous content that is longer");
  ASSERT_TRUE(WriteStoredTimestamp(path, Timestamp{0x0102030405060708}));
  EXPECT_EQ(dir.Read("data.dat"), "\x08\x07\x06\x05\x04\x03\x02\x01");
  EXPECT_EQ(ReadStored(path).bits, 0x0102030405060708u);
  // One entry in the folder means that no temporary file stays beside data.dat.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator()), 1);
}

TEST(StateCacheTest, WriteIntoAMissingFolderFailsWithTheCreateError) {
  test_support::TempDir dir;
  std::string path = (dir.Path() / "missing" / "data.dat").string();
  platform::Status written = WriteStoredTimestamp(path, Timestamp{1});
  ASSERT_FALSE(written) << "no error";
  // The message names data.dat itself, and the missing parent folder is not created.
  EXPECT_EQ(written.error().Message(), "Cannot create file \"" + path + "\". No such file or directory");
}


TEST(StateCacheTest, OnlyAFiniteNonNegativeTimeNoLaterThanTheListsNewestIsTrusted) {
  const Timestamp newest{0x5F5E1000};
  struct Case {
    uint64_t bits;
    bool trusted;
  } cases[] = {
      {0x5F5E1000, true},            // the newest itself
      {0x5F5E0FFF, true},            // older
      {0x5F5E1001, false},           // later than anything the list names
      {0x41544144454D4147, false},   // "GAMEDATA", the bytes of a game's own file
      {0x7FF0000000000000, false},   // +infinity
      {0x7FF8000000000001, false},   // NaN
      {0xBFF0000000000000, false},   // -1.0
  };
  // A refused value comes back as zero bits, like a missing file. As a number -1.0 is earlier than
  // the newest, so its sign must rule it out.
  for (const Case& c : cases) {
    EXPECT_EQ(PlausibleStoredTimestamp(Timestamp{c.bits}, newest).bits, c.trusted ? c.bits : 0u) << std::hex << c.bits;
  }
  EXPECT_EQ(PlausibleStoredTimestamp(Timestamp{1}, std::nullopt).bits, 0u);  // an empty list
}

TEST(StateCacheTest, TheCacheMovesAsideOnlyWhenTheListTakesItsName) {
  auto list = [](std::initializer_list<const char*> paths) {
    FileSet set;
    for (const char* p : paths) set.insert(*File::FromList(false, false, p, std::string(32, '0'), 1, Timestamp{}));
    return set;
  };
  const File none;
  struct Case {
    FileSet files;
    File self;
    bool moved;
  } cases[] = {
      {list({"system\\game.bin", "system\\data.dat.bak"}), none, false},
      {list({"system\\game.bin", "system\\Data.DAT"}), none, true},
      {list({"SYSTEM/DATA.dat"}), none, true},
      {list({"system\\.\\\\data.dat"}), none, true},
      {list({"system\\data.dat\\inner.txt"}), none, true},  // a folder of the game
      {list({"data.dat"}), none, false},                     // another folder
      {list({}), *File::FromList(false, false, "system\\data.dat", std::string(32, '0'), 1, Timestamp{}), true},
  };
  test_support::TempDir dir;
  const std::string base = dir.Path().string() + "/";
  for (const Case& c : cases) {
    const StateCacheLocation at = StateCachePathFor(base, "system\\game.bin", c.files, c.self);
    // The last case has an empty set, whose begin() must not be dereferenced, hence the fixed
    // label.
    EXPECT_EQ(at.moved, c.moved) << (c.files.empty() ? "self" : c.files.begin()->path);
    EXPECT_EQ(at.Path(), base + (c.moved ? "system/.launcher" PLATFORM_OWN_NAME_MARK "data.dat" : "system/data.dat"));
  }
}

TEST(StateCacheTest, WhatIsNotARegularFileReadsAsNoValue) {
  test_support::TempDir dir;
  const std::string fifo = (dir.Path() / "fifo.dat").string();
  // Nothing ever opens the writing end, so a plain blocking open for reading would wait forever.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_EQ(ReadStored(fifo).bits, 0u);  // returns at once instead of blocking
  std::filesystem::create_directories(dir.Path() / "folder.dat");
  EXPECT_EQ(ReadStored((dir.Path() / "folder.dat").string()).bits, 0u);
  std::filesystem::create_symlink("loop.dat", dir.Path() / "loop.dat");
  // A link to itself is a real open error, unlike the pipe and the folder, so ReadStored would not
  // do here.
  platform::Result<Timestamp> loop = ReadStoredTimestamp((dir.Path() / "loop.dat").string());
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().Message(), "Cannot open file \"" + (dir.Path() / "loop.dat").string() +
                                        "\". Too many levels of symbolic links");
}

}  // namespace
}  // namespace units
