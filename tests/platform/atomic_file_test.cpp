// Atomic replacement: the target holds the old bytes or the new ones, never a mix, and no
// temporary file survives a failure.
#include "platform/AtomicFile.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/TestServer.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

size_t EntriesIn(const fs::path& folder) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++count;
  return count;
}

TEST(ReplaceFileAtomicallyTest, ReplacesContentAndSetsMode) {
  test_support::TempDir dir;
  dir.Write("list.xml", "old content that is longer than the new one");
  const std::string path = (dir.Path() / "list.xml").string();

  ASSERT_TRUE(ReplaceFileAtomically(path, "new", 0600).ok());
  EXPECT_EQ(dir.Read("list.xml"), "new");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(EntriesIn(dir.Path()), 1u);
}

TEST(ReplaceFileAtomicallyTest, CreatesAMissingFile) {
  test_support::TempDir dir;
  ASSERT_TRUE(ReplaceFileAtomically((dir.Path() / "fresh").string(), "").ok());
  EXPECT_TRUE(fs::is_regular_file(dir.Path() / "fresh"));
  EXPECT_EQ(fs::file_size(dir.Path() / "fresh"), 0u);
}

TEST(ReplaceFileAtomicallyTest, ReplacesASymbolicLinkItselfNotItsTarget) {
  test_support::TempDir dir;
  dir.Write("outside", "private");
  fs::create_symlink(dir.Path() / "outside", dir.Path() / "link");
  ASSERT_TRUE(ReplaceFileAtomically((dir.Path() / "link").string(), "new").ok());
  EXPECT_FALSE(fs::is_symlink(dir.Path() / "link"));
  EXPECT_EQ(dir.Read("link"), "new");
  EXPECT_EQ(dir.Read("outside"), "private");
}

// A write that fails halfway (file size limit reached, as on a full disk) leaves the old
// file as it was and removes the temporary file.
TEST(ReplaceFileAtomicallyTest, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  test_support::TempDir dir;
  dir.Write("data.dat", "working bytes");
  const std::string path = (dir.Path() / "data.dat").string();

  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto previous_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const Status status = ReplaceFileAtomically(path, std::string(100000, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous_handler);

  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().errnum, EFBIG);
  EXPECT_NE(status.error().Message().find("cannot write"), std::string::npos);
  EXPECT_EQ(dir.Read("data.dat"), "working bytes");
  EXPECT_EQ(EntriesIn(dir.Path()), 1u);
}

TEST(ReplaceFileAtomicallyTest, AFailedRenameLeavesTheTargetAndNoTemporary) {
  test_support::TempDir dir;
  dir.Write("target/inside", "kept");  // a non-empty folder cannot be renamed over
  const Status status = ReplaceFileAtomically((dir.Path() / "target").string(), "new");
  ASSERT_FALSE(status.ok());
  EXPECT_NE(status.error().errnum, 0);
  EXPECT_NE(status.error().Message().find("cannot replace"), std::string::npos);
  EXPECT_EQ(dir.Read("target/inside"), "kept");
  EXPECT_EQ(EntriesIn(dir.Path()), 1u);
}

TEST(ReplaceFileAtomicallyTest, AMissingFolderIsAnErrorWithItsErrno) {
  test_support::TempDir dir;
  const Status status = ReplaceFileAtomically((dir.Path() / "no/such/file").string(), "x");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().errnum, ENOENT);
}

TEST(SyncFolderTest, SyncsAFolderAndRefusesAFile) {
  test_support::TempDir dir;
  dir.Write("file", "x");
  EXPECT_TRUE(SyncFolder(dir.Path().string()).ok());
  const Status on_file = SyncFolder((dir.Path() / "file").string());
  ASSERT_FALSE(on_file.ok());
  EXPECT_EQ(on_file.error().errnum, ENOTDIR);
}

}  // namespace
}  // namespace platform
