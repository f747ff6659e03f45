// The record of the newest signing time an installation has accepted, on real folders:
// where it lies, its 8 bytes on disk, what counts as damaged, and how it is replaced.
#include "Units/trust/SignedTime.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/support/RunProgram.h"
#include "tests/support/TestServer.h"

namespace units {
namespace {

namespace fs = std::filesystem;
using test_support::ReadBytes;
using test_support::TempDir;
using test_support::WriteBytes;

TEST(SignedTime, RecordLiesBesideTheStateCacheAndReadsBackWhatWasWritten) {
  TempDir dir;
  const std::string path = SignedTimePath((dir.Path() / "bin" / "data.dat").string());
  // A name no list entry can take: a game may ship a signed.dat of its own.
  EXPECT_EQ(path, (dir.Path() / "bin" / ".launcher\\signed.dat").string());

  auto none = ReadSignedTime(path);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  ASSERT_TRUE(WriteSignedTime(path, 1700000000));  // the folder is made on the way
  auto back = ReadSignedTime(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, 1700000000u);

  // A record that is not 8 bytes long could hide an older list: refused, not taken as 0.
  test_support::WriteBytes(path, "1234");
  EXPECT_FALSE(ReadSignedTime(path));
}

// Unix seconds in 8 bytes, lowest byte first: a record written by another build (or by
// hand) reads the same.
TEST(SignedTime, TheRecordIsEightBytesLowestFirst) {
  TempDir dir;
  const std::string path = (dir.Path() / "signed").string();
  ASSERT_TRUE(WriteSignedTime(path, 0x0102030405060708));
  EXPECT_EQ(ReadBytes(path), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));

  WriteBytes(path, std::string("\x00\xf1\x53\x65\x00\x00\x00\x00", 8));  // 1700000000: 2023-11-14 22:13:20 UTC
  auto read = ReadSignedTime(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, 1700000000u);
  ASSERT_TRUE(WriteSignedTime(path, UINT64_MAX));
  read = ReadSignedTime(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, UINT64_MAX);
}

// Whatever is there and is no 8-byte record fails with a message that names the path:
// taken as "none", it would let an older list through.
TEST(SignedTime, ARecordThatIsNotEightBytesOrNoFileIsAnError) {
  TempDir dir;
  const std::string path = (dir.Path() / "signed").string();
  for (size_t size : {0, 1, 7, 9, 64}) {
    SCOPED_TRACE(size);
    WriteBytes(path, std::string(size, '\x01'));
    auto read = ReadSignedTime(path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().Message(), path + " is damaged (not 8 bytes long)");
  }
  fs::remove(path);
  fs::create_directory(path);  // a folder in the record's place
  auto read = ReadSignedTime(path);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().Message().find("cannot read " + path), std::string::npos) << read.error().Message();
}

// The record is replaced, never written in place: a link to the previous record keeps
// its bytes, and nothing but the record is left beside it.
TEST(SignedTime, WritingReplacesTheRecord) {
  TempDir dir;
  const fs::path record = dir.Path() / "bin" / "signed";
  ASSERT_TRUE(WriteSignedTime(record.string(), 1000));
  const fs::path previous = dir.Path() / "previous";
  fs::create_hard_link(record, previous);

  ASSERT_TRUE(WriteSignedTime(record.string(), 2000));
  auto read = ReadSignedTime(record.string());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, 2000u);
  auto kept = ReadSignedTime(previous.string());
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, 1000u);
  size_t names = 0;
  for (const auto& entry : fs::directory_iterator(record.parent_path())) {
    EXPECT_EQ(entry.path(), record);
    ++names;
  }
  EXPECT_EQ(names, 1u);
}

// The game's folder may not exist yet on a first run: it is made, however deep. Where
// a file stands in its way, the write fails and says so.
TEST(SignedTime, WritingMakesTheFolderOrFailsNamingIt) {
  TempDir dir;
  const fs::path deep = dir.Path() / "My Games" / "Brindlemoor" / "bin" / "signed";
  ASSERT_TRUE(WriteSignedTime(deep.string(), 42));
  auto read = ReadSignedTime(deep.string());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, 42u);

  WriteBytes(dir.Path() / "blocked", "a file where the folder should be");
  const fs::path blocked = dir.Path() / "blocked" / "bin" / "signed";
  platform::Status written = WriteSignedTime(blocked.string(), 42);
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().Message().find(blocked.string()), std::string::npos) << written.error().Message();
  EXPECT_EQ(ReadBytes(dir.Path() / "blocked"), "a file where the folder should be");
}

}  // namespace
}  // namespace units
