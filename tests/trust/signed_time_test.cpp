// The record of the newest signing time an installation has accepted, on real folders:
// where it lies, its 8 bytes on disk, what is named as damage, and how it is replaced.
#include "platform/AtomicFile.h"
#include "Units/trust/SignedTime.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <sys/stat.h>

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
  EXPECT_EQ(path, (dir.Path() / "bin" / ".launcher" PLATFORM_OWN_NAME_MARK "signed.dat").string());

  auto none = ReadSignedTime(path);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->seconds, 0u);
  EXPECT_EQ(none->damage, "");
  ASSERT_TRUE(WriteSignedTime(path, 1700000000));  // the folder is made on the way
  auto back = ReadSignedTime(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->seconds, 1700000000u);
  EXPECT_EQ(back->damage, "");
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
  EXPECT_EQ(read->seconds, 1700000000u);
  ASSERT_TRUE(WriteSignedTime(path, UINT64_MAX));
  read = ReadSignedTime(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->seconds, UINT64_MAX);
}

// Whatever lies there that is no record is told apart from a record and from nothing:
// the run names it and goes on as without one. Nothing is waited for.
TEST(SignedTime, WhatIsNoRecordIsNamedAsDamage) {
  TempDir dir;
  const std::string path = (dir.Path() / ".launcher" PLATFORM_OWN_NAME_MARK "signed.dat").string();
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* damage;
  } cases[] = {
      {"empty", [&] { WriteBytes(path, ""); }, "it is 0 bytes long, not 8"},
      {"one byte", [&] { WriteBytes(path, "\x01"); }, "it is 1 bytes long, not 8"},
      {"cut short", [&] { WriteBytes(path, "1234"); }, "it is 4 bytes long, not 8"},
      {"one byte too few", [&] { WriteBytes(path, std::string(7, '\x01')); }, "it is 7 bytes long, not 8"},
      {"one byte too many", [&] { WriteBytes(path, "123456789"); }, "it is longer than 8 bytes"},
      {"far too long", [&] { WriteBytes(path, std::string(64, '\x01')); }, "it is longer than 8 bytes"},
      {"a folder", [&] { std::filesystem::create_directory(path); }, "it is not a file"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }, "it is not a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path);
    c.make();
    auto read = ReadSignedTime(path);
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(read->seconds, 0u);
    EXPECT_EQ(read->damage, c.damage);
  }
  // A record written over a damaged file replaces it.
  std::filesystem::remove_all(path);
  WriteBytes(path, "");
  ASSERT_TRUE(WriteSignedTime(path, 42));
  EXPECT_EQ(ReadSignedTime(path)->seconds, 42u);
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
  EXPECT_EQ(read->seconds, 2000u);
  auto kept = ReadSignedTime(previous.string());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->seconds, 1000u);
  size_t names = 0;
  for (const auto& entry : fs::directory_iterator(record.parent_path())) {
    EXPECT_EQ(entry.path(), record);
    ++names;
  }
  EXPECT_EQ(names, 1u);
}

// The game's folder may not exist yet on a first run: it is made, however deep. Where
// a file stands in its way, the write fails naming the folder it could not make.
TEST(SignedTime, WritingMakesTheFolderOrFailsNamingIt) {
  TempDir dir;
  const fs::path deep = dir.Path() / "My Games" / "Brindlemoor" / "bin" / "signed";
  ASSERT_TRUE(WriteSignedTime(deep.string(), 42));
  auto read = ReadSignedTime(deep.string());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->seconds, 42u);

  WriteBytes(dir.Path() / "blocked", "a file where the folder should be");
  const fs::path blocked = dir.Path() / "blocked" / "bin" / "signed";
  platform::Status written = WriteSignedTime(blocked.string(), 42);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().context, blocked.parent_path().string()) << written.error().Message();
  EXPECT_NE(written.error().errnum, 0);
  EXPECT_EQ(ReadBytes(dir.Path() / "blocked"), "a file where the folder should be");
}

}  // namespace
}  // namespace units
