// Staged files: written beside their target under a name no list entry can take, put in
// place by one rename, gone without a trace when discarded.
#include "Units/fetch/StagedFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/Bytes.h"
#include "tests/support/TestServer.h"

namespace units {
namespace {

namespace fs = std::filesystem;
using test_support::ReadFile;
using test_support::TempDir;
using test_support::WriteFile;

// Sorted because directory_iterator gives entries in no fixed order. Comparing the whole list also
// reveals any temporary file left behind, whatever its name.
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(folder)) names.push_back(item.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(StagedFileTest, CommitReplacesTheTargetAndLeavesNothingElse) {
  TempDir dir;
  WriteFile(dir.Path() / "game.bin", "old");
  auto file = StagedFile::Create(dir.Path() / "game.bin");
  ASSERT_TRUE(file.ok()) << file.error().Message();
  // The temporary file must share the target's folder: rename replaces a file in one step only
  // within one file system.
  EXPECT_EQ(fs::path(file->TemporaryPath()).parent_path(), dir.Path());
  EXPECT_TRUE(fs::path(file->TemporaryPath()).filename().string().starts_with(kStagedFilePrefix));
  ASSERT_TRUE(file->Write("new ", 4).ok());
  ASSERT_TRUE(file->Write("content", 7).ok());
  EXPECT_EQ(ReadFile(dir.Path() / "game.bin"), "old");  // untouched until the commit
  ASSERT_TRUE(file->Commit().ok());
  EXPECT_EQ(ReadFile(dir.Path() / "game.bin"), "new content");
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"game.bin"});
}

TEST(StagedFileTest, DiscardAndDestructionRemoveTheTemporaryFileOnly) {
  TempDir dir;
  WriteFile(dir.Path() / "game.bin", "old");
  {
    // No Commit follows, so the closing brace destroys the staged file with 7 bytes written, and
    // the destructor has to clean up.
    auto file = StagedFile::Create(dir.Path() / "game.bin");
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file->Write("partial", 7).ok());
    // Two names, the old game.bin and the temporary file, show that there is something to remove
    // before the scope ends.
    EXPECT_EQ(Names(dir.Path()).size(), 2u);
  }
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"game.bin"});
  // This target doesn't exist yet, and Discard is checked while the object is still alive, so the
  // destructor can't be what removed the file.
  auto file = StagedFile::Create(dir.Path() / "new.bin");
  ASSERT_TRUE(file.ok());
  file->Discard();
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"game.bin"});
  EXPECT_EQ(ReadFile(dir.Path() / "game.bin"), "old");
}

TEST(StagedFileTest, FolderInTheTargetsPlaceIsRefusedAtOnce) {
  TempDir dir;
  fs::create_directories(dir.Path() / "busy");
  auto file = StagedFile::Create(dir.Path() / "busy");
  // Create itself has to fail here. A rename onto a folder would fail too, but only at the commit,
  // after all the content had been written.
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().errnum, EISDIR);
  EXPECT_EQ(Names(dir.Path()), std::vector<std::string>{"busy"});
}

TEST(StagedFileTest, MissingFolderFailsWithItsErrno) {
  TempDir dir;
  auto file = StagedFile::Create(dir.Path() / "absent" / "x.bin");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().errnum, ENOENT);
}

TEST(StagedFileTest, NewFileGetsTheTargetsPermissionsOrTheDefault) {
  TempDir dir;
  WriteFile(dir.Path() / "tool", "old");
  ::chmod((dir.Path() / "tool").c_str(), 0750);
  // "tool" exists with mode 0750, so its replacement must keep the execute bits; "fresh" has no
  // target to copy a mode from.
  for (const char* name : {"tool", "fresh"}) {
    auto file = StagedFile::Create(dir.Path() / name);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file->Commit().ok());
  }
  struct stat info {};
  ASSERT_EQ(::stat((dir.Path() / "tool").c_str(), &info), 0);
  // The mask drops the file type bits from st_mode and keeps the permission, setuid, setgid and
  // sticky bits.
  EXPECT_EQ(info.st_mode & 07777, 0750u);
  ASSERT_EQ(::stat((dir.Path() / "fresh").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0600, 0600u);  // readable and writable by its owner, whatever the umask
}

TEST(RemoveStaleStagedFilesTest, RemovesOnlyWhatAKilledRunLeft) {
  TempDir dir;
  WriteFile(dir.Path() / "game.bin", "installed");
  WriteFile(dir.Path() / (std::string(kStagedFilePrefix) + "0123456789abcdef"), "left by a killed run");
  WriteFile(dir.Path() / ".updating", "a game file with a similar name");
  RemoveStaleStagedFiles(dir.Path());
  // The expected order follows the byte sort in Names: '.' comes before 'g'.
  EXPECT_EQ(Names(dir.Path()), (std::vector<std::string>{".updating", "game.bin"}));
}

}  // namespace
}  // namespace units
