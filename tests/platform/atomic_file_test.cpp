// Atomic replacement: the target holds the old bytes or the new ones, never a mix, and no
// temporary file survives a failure.
#include "platform/AtomicFile.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#endif
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/TestServer.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Runs file replacement against real folders, each test in a TempDir of its own, and judges it by
// what is left on disk. ReplaceFileAtomically is driven as a single call; TemporaryFile is then
// taken through its steps, which are create beside the target, write and commit, or left before
// the commit. The count below includes the target and does not descend into subfolders, so 1 means
// the target stands alone and 2 means a temporary file is beside it. Failures are provoked through
// the system itself and told apart by errnum.
size_t EntriesIn(const fs::path& folder) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++count;
  return count;
}

#ifndef _WIN32
// Permission bits exist on POSIX only.
TEST(ReplaceFileAtomicallyTest, ReplacesContentAndSetsMode) {
  test_support::TempDir dir;
  // Longer than the new content on purpose: writing "new" over the start without truncating would
  // leave "new content that is..." and fail the comparison.
  dir.Write("list.xml", "old content that is longer than the new one");
  const std::string path = (dir.Path() / "list.xml").string();

  ASSERT_TRUE(ReplaceFileAtomically(path, "new", 0600).ok());
  EXPECT_EQ(dir.Read("list.xml"), "new");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits of st_mode but keeps setuid, setgid and sticky, so none of
  // those may be set either.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(EntriesIn(dir.Path()), 1u);
}

#endif

TEST(ReplaceFileAtomicallyTest, CreatesAMissingFile) {
  test_support::TempDir dir;
  // Empty content is still a replacement: a file of size 0 must appear, not be skipped.
  ASSERT_TRUE(ReplaceFileAtomically((dir.Path() / "fresh").string(), "").ok());
  EXPECT_TRUE(fs::is_regular_file(dir.Path() / "fresh"));
  EXPECT_EQ(fs::file_size(dir.Path() / "fresh"), 0u);
}

#ifndef _WIN32
// Symbolic links (a privilege on Windows) and a file size limit (RLIMIT_FSIZE) on POSIX.
TEST(ReplaceFileAtomicallyTest, ReplacesASymbolicLinkItselfNotItsTarget) {
  test_support::TempDir dir;
  dir.Write("outside", "private");
  fs::create_symlink(dir.Path() / "outside", dir.Path() / "link");
  // Opening the link's path for writing would follow it and overwrite "outside"; a rename replaces
  // the directory entry, which is the link.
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
  // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit return EFBIG
  // instead.
  auto previous_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
  // soft one again afterwards without privileges.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const Status status = ReplaceFileAtomically(path, std::string(100000, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous_handler);

  // Checked only after the limit and the handler are back: both belong to the whole process, and a
  // failed ASSERT returns at once, which would leave them in force for later tests.
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().errnum, EFBIG);
  EXPECT_NE(status.error().Message().find("cannot write"), std::string::npos);
  EXPECT_EQ(dir.Read("data.dat"), "working bytes");
  EXPECT_EQ(EntriesIn(dir.Path()), 1u);
}

#endif

TEST(ReplaceFileAtomicallyTest, AFailedRenameLeavesTheTargetAndNoTemporary) {
  test_support::TempDir dir;
  dir.Write("target/inside", "kept");  // a non-empty folder cannot be renamed over
  const Status status = ReplaceFileAtomically((dir.Path() / "target").string(), "new");
  ASSERT_FALSE(status.ok());
  // Any nonzero code will do, since the one given for renaming a file over a folder depends on the
  // system.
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
  // fsync succeeds on a regular file too, so the refusal must come from a check that the path is a
  // folder.
  const Status on_file = SyncFolder((dir.Path() / "file").string());
  ASSERT_FALSE(on_file.ok());
  EXPECT_EQ(on_file.error().errnum, ENOTDIR);
}

TEST(TemporaryFileTest, CommitPutsTheNewFileInPlaceUnderTheReservedPrefixUntilThen) {
  test_support::TempDir dir;
  dir.Write("sub/target", "old");
  const fs::path target = dir.Path() / "sub/target";

  auto file = TemporaryFile::CreateBeside(target);
  ASSERT_TRUE(file.ok()) << file.error().Message();
  // The same folder means the same file system, which rename needs to be a single step.
  EXPECT_EQ(file->Path().parent_path(), target.parent_path());
  EXPECT_TRUE(file->Path().filename().string().starts_with(kTemporaryNamePrefix)) << file->Path();
  ASSERT_TRUE(file->File().WriteAll("new").ok());
  EXPECT_EQ(dir.Read("sub/target"), "old");  // untouched until the commit

  ASSERT_TRUE(file->Commit().ok());
  EXPECT_TRUE(file->Path().empty());
  EXPECT_EQ(dir.Read("sub/target"), "new");
  EXPECT_EQ(EntriesIn(dir.Path() / "sub"), 1u);
}

// Whatever way a file is left without a commit, the target keeps its bytes and no
// temporary file remains in the folder.
TEST(TemporaryFileTest, AFileLeftUncommittedIsRemoved) {
  struct Case {
    const char* how;
    // Runs while the file is still in scope. The "destroyed" row does nothing here and relies on
    // the end of the block; in the move row the new owner dies first, then the emptied original.
    std::function<void(TemporaryFile&)> leave;
  };
  const Case cases[] = {
      {"destroyed", [](TemporaryFile&) {}},
      {"discarded", [](TemporaryFile& file) { file.Discard(); }},
      {"closed, then destroyed", [](TemporaryFile& file) { ASSERT_TRUE(file.Close().ok()); }},
      {"moved into another that is destroyed", [](TemporaryFile& file) { TemporaryFile taken = std::move(file); }},
  };
  for (const Case& c : cases) {
    test_support::TempDir dir;
    dir.Write("target", "old");
    {
      auto file = TemporaryFile::CreateBeside(dir.Path() / "target", ".custom-");
      ASSERT_TRUE(file.ok()) << c.how;
      ASSERT_TRUE(file->File().WriteAll("partial").ok()) << c.how;
      // Target and temporary file: this shows there was something to remove when the count is 1
      // later.
      EXPECT_EQ(EntriesIn(dir.Path()), 2u) << c.how;
      c.leave(*file);
    }
    EXPECT_EQ(dir.Read("target"), "old") << c.how;
    EXPECT_EQ(EntriesIn(dir.Path()), 1u) << c.how;
  }
}

TEST(TemporaryFileTest, AFailedRenameRemovesTheFileAndNamesTheTarget) {
  test_support::TempDir dir;
  dir.Write("target/inside", "kept");
  auto file = TemporaryFile::CreateBeside(dir.Path() / "target");
  ASSERT_TRUE(file.ok());
  const Status committed = file->Commit();
  ASSERT_FALSE(committed.ok());
  EXPECT_EQ(committed.error().context, "cannot replace " + (dir.Path() / "target").string());
  // `file` is still alive here, so the failed commit itself has removed the temporary file, not
  // the destructor.
  EXPECT_EQ(EntriesIn(dir.Path()), 1u);
}

TEST(MakeUnderUnusedNameTest, RetriesATakenNameAndGivesUpOnOtherErrors) {
  test_support::TempDir dir;
  std::vector<fs::path> tried;
  auto taken_once = MakeUnderUnusedName(dir.Path(), "p-", [&tried](const fs::path& name) -> Status {
    tried.push_back(name);
    // EEXIST on the first call only, so exactly one retry is expected, under a different name.
    if (tried.size() == 1) return Error{"taken", EEXIST};
    return {};
  });
  ASSERT_TRUE(taken_once.ok());
  ASSERT_EQ(tried.size(), 2u);
  EXPECT_NE(tried[0], tried[1]);
  EXPECT_EQ(*taken_once, tried[1]);
  EXPECT_EQ(taken_once->parent_path(), dir.Path());
  EXPECT_TRUE(taken_once->filename().string().starts_with("p-"));

  int calls = 0;
  auto denied = MakeUnderUnusedName(dir.Path(), "p-", [&calls](const fs::path&) -> Status {
    ++calls;
    return Error{"denied", EACCES};
  });
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().errnum, EACCES);
  EXPECT_EQ(calls, 1);

  // A name that is taken every time must end in the last error, not in an endless loop.
  auto always_taken = MakeUnderUnusedName(dir.Path(), "p-", [](const fs::path&) -> Status { return Error{"taken", EEXIST}; });
  ASSERT_FALSE(always_taken.ok());
  EXPECT_EQ(always_taken.error().errnum, EEXIST);
}

}  // namespace
}  // namespace platform
