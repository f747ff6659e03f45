// Exclusive locks on open files and the identity of an open file with a name.
#include "platform/FileLock.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/AtomicFile.h"
#include "platform/Paths.h"
#include "tests/support/TempDir.h"

namespace platform {
namespace {

FileHandle OpenLockFile(const std::string& path) {
  auto file = FileHandle::Open(path, O_RDWR | O_CREAT);
  EXPECT_TRUE(file.ok()) << file.error().Message();
  return file.ok() ? file.release_value() : FileHandle();
}

// Two handles of one file exclude each other until the holder closes its own.
TEST(FileLockTest, AHeldLockRefusesAnotherHandleUntilItsHolderCloses) {
  test_support::TempDir dir;
  const std::string path = PathToUtf8(dir.Path() / "run.lock");
  FileHandle holder = OpenLockFile(path);
  FileHandle other = OpenLockFile(path);

  ASSERT_EQ(TryLockExclusive(holder).value(), true);
  ASSERT_EQ(TryLockExclusive(other).value(), false);
  holder.Close();
  ASSERT_EQ(TryLockExclusive(other).value(), true);
}

// The waiting form returns once the holder lets go, and not before.
TEST(FileLockTest, AWaitingLockIsTakenWhenTheHolderCloses) {
  test_support::TempDir dir;
  const std::string path = PathToUtf8(dir.Path() / "run.lock");
  FileHandle holder = OpenLockFile(path);
  FileHandle waiter = OpenLockFile(path);
  ASSERT_EQ(TryLockExclusive(holder).value(), true);

  std::atomic<bool> released{false};
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    released = true;
    holder.Close();
  });
  const Status taken = LockExclusive(waiter);
  const bool after_release = released.load();
  release.join();
  ASSERT_TRUE(taken.ok()) << taken.error().Message();
  EXPECT_TRUE(after_release);
  FileHandle third = OpenLockFile(path);
  EXPECT_EQ(TryLockExclusive(third).value(), false);
}

TEST(FileLockTest, TheOpenFileIsNamedUntilItsNameGoesToAnother) {
  test_support::TempDir dir;
  const std::string path = PathToUtf8(dir.Path() / "run.lock");
  const std::string moved = PathToUtf8(dir.Path() / "run.lock.old");
  FileHandle held = OpenLockFile(path);
  EXPECT_TRUE(IsFileNamed(held, path));
  EXPECT_FALSE(IsFileNamed(held, moved));  // nothing there yet

  // The open file moves away and a new one takes its name.
  ASSERT_TRUE(RenameOver(PathFromUtf8(path), PathFromUtf8(moved)).ok());
  FileHandle successor = OpenLockFile(path);
  EXPECT_FALSE(IsFileNamed(held, path));
  EXPECT_TRUE(IsFileNamed(held, moved));
  EXPECT_TRUE(IsFileNamed(successor, path));
}

}  // namespace
}  // namespace platform
