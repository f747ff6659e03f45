// File handles, UTF-8 paths and the executable's path through the platform headers alone,
// as every system's implementation must behave (on Windows the build runs these under
// Wine).
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "platform/AtomicFile.h"
#include "platform/DiskSpace.h"
#include "platform/FileHandle.h"
#include "platform/FileStatus.h"
#include "platform/Paths.h"
#include "tests/support/TempDir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

std::string PathIn(const test_support::TempDir& dir, std::string_view name) {
  return PathToUtf8(dir.Path() / PathFromUtf8(name));
}

// What each combination of open flags does to a file that is there with "old content",
// or is not: the error, or the bytes after writing "new" at the start.
TEST(FileHandleOpenTest, FlagsCreateTruncateAndRefuseAsOpenDoes) {
  struct Case {
    const char* what;
    bool exists;
    int flags;
    int errnum;            // 0: opens
    const char* after;     // the file's bytes after "new" was written; nullptr: not written
  } cases[] = {
      {"read a missing file", false, O_RDONLY, ENOENT, nullptr},
      {"write a missing file", false, O_WRONLY, ENOENT, nullptr},
      {"create a missing file", false, O_WRONLY | O_CREAT, 0, "new"},
      {"create exclusively a missing file", false, O_WRONLY | O_CREAT | O_EXCL, 0, "new"},
      {"create exclusively a file that is there", true, O_WRONLY | O_CREAT | O_EXCL, EEXIST, nullptr},
      {"write over the start", true, O_WRONLY, 0, "new content"},
      {"create over a file that is there", true, O_RDWR | O_CREAT, 0, "new content"},
      {"truncate", true, O_WRONLY | O_TRUNC, 0, "new"},
      {"create and truncate", true, O_WRONLY | O_CREAT | O_TRUNC, 0, "new"},
  };
  for (const Case& c : cases) {
    test_support::TempDir dir;
    if (c.exists) dir.Write("file", "old content");
    const std::string path = PathIn(dir, "file");
    auto opened = FileHandle::Open(path, c.flags);
    if (c.errnum != 0) {
      ASSERT_FALSE(opened.ok()) << c.what;
      EXPECT_EQ(opened.error().errnum, c.errnum) << c.what;
      EXPECT_EQ(opened.error().context, "cannot open " + path) << c.what;
      EXPECT_EQ(dir.Read("file"), c.exists ? "old content" : "") << c.what;
      continue;
    }
    ASSERT_TRUE(opened.ok()) << c.what << ": " << opened.error().Message();
    ASSERT_TRUE(opened->WriteAll("new").ok()) << c.what;
    ASSERT_TRUE(opened->CloseChecked().ok()) << c.what;
    EXPECT_EQ(dir.Read("file"), c.after) << c.what;
  }
}

TEST(FileHandleOpenTest, AFileInAMissingFolderIsNotFound) {
  test_support::TempDir dir;
  auto opened = FileHandle::Open(PathIn(dir, "no/such/file"), O_WRONLY | O_CREAT);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().errnum, ENOENT);
}

// Several megabytes through WriteAll, back through ReadAll (many reads) and ReadAt at
// offsets inside, at and past the end.
TEST(FileHandleIoTest, WritesAndReadsBackEveryByteAtAnyOffset) {
  test_support::TempDir dir;
  std::string bytes(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 11));
  const std::string path = PathIn(dir, "big");
  {
    FileHandle out = FileHandle::Open(path, O_WRONLY | O_CREAT | O_TRUNC).release_value();
    ASSERT_TRUE(out.WriteAll(bytes.substr(0, 100)).ok());
    ASSERT_TRUE(out.SyncData().ok());
    ASSERT_TRUE(out.WriteAll(bytes.substr(100)).ok());
    ASSERT_TRUE(out.Sync().ok());
  }
  FileHandle in = FileHandle::Open(path, O_RDONLY).release_value();
  auto all = in.ReadAll();
  ASSERT_TRUE(all.ok()) << all.error().Message();
  EXPECT_TRUE(*all == bytes);

  for (const uint64_t offset : {uint64_t{0}, uint64_t{65536 + 3}, uint64_t{bytes.size() - 5}}) {
    char part[16] = {};
    auto got = in.ReadAt(part, sizeof part, offset);
    ASSERT_TRUE(got.ok());
    const size_t expected = std::min<size_t>(sizeof part, bytes.size() - offset);
    ASSERT_EQ(*got, expected) << offset;
    EXPECT_EQ(std::string(part, *got), bytes.substr(offset, expected)) << offset;
  }
  char past[4];
  auto at_end = in.ReadAt(past, sizeof past, bytes.size());
  ASSERT_TRUE(at_end.ok());
  EXPECT_EQ(*at_end, 0u);
}

// A reader that checks what was written while the writer goes on: its reads at an
// offset must leave the writer's position alone, or the next write lands inside the
// bytes already there.
TEST(FileHandleIoTest, ASecondReaderLeavesTheWritersPositionAlone) {
  test_support::TempDir dir;
  const std::string path = PathIn(dir, "staged");
  FileHandle writer = FileHandle::Open(path, O_RDWR | O_CREAT | O_TRUNC).release_value();
  ASSERT_TRUE(writer.WriteAll("first part, ").ok());
  Result<FileHandle> reader = writer.SecondReader();
  ASSERT_TRUE(reader.ok()) << reader.error().Message();
  char head[5] = {};
  ASSERT_EQ(reader->ReadAt(head, sizeof head, 0).release_value(), sizeof head);
  EXPECT_EQ(std::string(head, sizeof head), "first");
  ASSERT_TRUE(writer.WriteAll("second part").ok());
  writer.Close();
  EXPECT_EQ(ReadWholeFile(path, 100).release_value(), "first part, second part");
}

// A removed file that a handle still holds open: its name is free at once, for a new
// file made exclusively, as after unlink(2).
TEST(RemoveFileTest, TheNameOfAFileHeldOpenIsFreeAtOnce) {
  test_support::TempDir dir;
  const std::string path = PathIn(dir, "pair.data");
  FileHandle held = FileHandle::Open(path, O_RDWR | O_CREAT | O_EXCL).release_value();
  ASSERT_TRUE(held.WriteAll("old bytes").ok());
  ASSERT_TRUE(RemoveFile(path).ok());
  Result<FileHandle> fresh = FileHandle::Open(path, O_RDWR | O_CREAT | O_EXCL);
  ASSERT_TRUE(fresh.ok()) << fresh.error().Message();
  ASSERT_TRUE(fresh->WriteAll("new").ok());
  fresh->Close();
  char old[3] = {};
  ASSERT_EQ(held.ReadAt(old, sizeof old, 0).release_value(), sizeof old);
  EXPECT_EQ(std::string(old, sizeof old), "old");  // the held file is still readable
  held.Close();
  EXPECT_EQ(ReadWholeFile(path, 100).release_value(), "new");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.Path())) names.push_back(PathToUtf8(entry.path().filename()));
  EXPECT_EQ(names, std::vector<std::string>{"pair.data"});  // nothing left aside
}

TEST(AvailableBytesTest, CountsTheFreeSpaceOfAFolderOrFileAndNamesAMissingPath) {
  test_support::TempDir dir;
  dir.Write("file", "x");
  const fs::space_info space = fs::space(dir.Path());
  for (const std::string& path : {PathToUtf8(dir.Path()), PathIn(dir, "file")}) {
    auto available = AvailableBytes(path);
    ASSERT_TRUE(available.ok()) << available.error().Message();
    EXPECT_GT(*available, 0u) << path;
    EXPECT_LE(*available, space.capacity) << path;
  }
  const std::string missing = PathIn(dir, "no/such/folder");
  auto none = AvailableBytes(missing);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().errnum, ENOENT);
  EXPECT_EQ(none.error().context, "cannot read the free space of " + missing);
}

// Names beyond ASCII: two-byte letters, CJK, and a character outside the Basic
// Multilingual Plane (a surrogate pair in UTF-16). On Windows a std::string path would go
// through the ANSI code page and name another file, or none.
const char* const kNames[] = {
    "Zażółć gęślą jaźń.txt",
    "データ.bin",
    "émoji 😀 file",
};

TEST(Utf8PathTest, TextAndPathRoundTrip) {
  for (const char* name : kNames) {
    EXPECT_EQ(PathToUtf8(PathFromUtf8(name)), name);
    EXPECT_EQ(PathToUtf8(PathFromUtf8(name).filename()), name);
  }
}

TEST(Utf8PathTest, FilesMadeUnderUtf8NamesAreListedUnderThem) {
  test_support::TempDir dir;
  for (const char* name : kNames) {
    auto file = FileHandle::Open(PathIn(dir, name), O_WRONLY | O_CREAT | O_EXCL);
    ASSERT_TRUE(file.ok()) << name << ": " << file.error().Message();
    ASSERT_TRUE(file->WriteAll(std::string("bytes of ") + name).ok()) << name;
  }
  std::vector<std::string> listed;
  for (const auto& entry : fs::directory_iterator(dir.Path())) listed.push_back(PathToUtf8(entry.path().filename()));
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> expected(std::begin(kNames), std::end(kNames));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
  for (const char* name : kNames) {
    auto content = ReadWholeFile(PathIn(dir, name));
    ASSERT_TRUE(content.ok()) << name;
    EXPECT_EQ(*content, std::string("bytes of ") + name);
  }
}

TEST(Utf8PathTest, AFileIsReplacedUnderAUtf8Name) {
  test_support::TempDir dir;
  const std::string path = PathIn(dir, kNames[0]);
  ASSERT_TRUE(ReplaceFileAtomically(path, "first").ok());
  ASSERT_TRUE(ReplaceFileAtomically(path, "second").ok());
  EXPECT_EQ(*ReadWholeFile(path), "second");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
}

TEST(ExecutablePathTest, NamesThisProgramAndItsFolderIsTheLauncherFolder) {
  const fs::path program = ExecutablePath();
  ASSERT_TRUE(program.is_absolute()) << program;
  EXPECT_TRUE(fs::is_regular_file(program)) << program;
  EXPECT_EQ(program.stem(), "platform_tests");
  const std::string folder = LauncherFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_TRUE(folder.back() == '/' || folder.back() == fs::path::preferred_separator) << folder;
  EXPECT_EQ(PathFromUtf8(folder), program.parent_path() / "") << folder;
}

}  // namespace
}  // namespace platform
