// One run at a time per installation: a second holder waits for the first, and the lock
// file goes with its last holder.
#include "Units/install/InstallLock.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "platform/FileLock.h"
#include "platform/Paths.h"
#include "platform/FileHandle.h"
#include "tests/support/TestServer.h"

namespace units {
namespace {

TEST(InstallLockTest, SecondHolderWaitsUntilTheFirstReleases) {
  test_support::TempDir dir;
  std::optional<platform::Result<InstallLock>> first(InstallLock::Acquire(dir.Path().string()));
  ASSERT_TRUE(first->ok()) << first->error().Message();
  std::atomic<bool> acquired = false, interrupted = true;
  std::thread second([&] {
    auto lock = InstallLock::Acquire(dir.Path().string());
    acquired = lock.ok();
    if (lock.ok()) interrupted = lock->LeftByInterruptedRun();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(acquired);  // still waiting
  first.reset();
  second.join();
  EXPECT_TRUE(acquired);
  EXPECT_FALSE(interrupted);  // the first ended as it should
}

// A waiter that can be stopped: it says once that it waits, gives up when asked, and takes
// the lock as soon as it is free when not asked.
TEST(InstallLockTest, AStoppableWaiterAnnouncesItselfAndGivesUpWhenAsked) {
  test_support::TempDir dir;
  std::optional<platform::Result<InstallLock>> first(InstallLock::Acquire(dir.Path().string()));
  ASSERT_TRUE(first->ok());
  std::atomic<int> announced = 0;
  std::atomic<bool> stop = false;
  LockWait wait{[&] { ++announced; }, [&] { return stop.load(); }};

  std::optional<platform::Result<InstallLock>> stopped;
  std::thread waiter([&] { stopped.emplace(InstallLock::Acquire(dir.Path().string(), wait)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(announced, 1);
  stop = true;
  waiter.join();
  ASSERT_FALSE(stopped->ok());
  EXPECT_EQ(stopped->error().errnum, ECANCELED);

  stop = false;
  std::optional<platform::Result<InstallLock>> second;
  std::thread next([&] { second.emplace(InstallLock::Acquire(dir.Path().string(), wait)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  first.reset();
  next.join();
  ASSERT_TRUE(second->ok()) << second->error().Message();
  EXPECT_FALSE((*second)->LeftByInterruptedRun());
  EXPECT_EQ(announced, 2);
}

TEST(InstallLockTest, AFreeLockIsTakenWithoutAnnouncingAWait) {
  test_support::TempDir dir;
  int announced = 0;
  auto lock = InstallLock::Acquire(dir.Path().string(), LockWait{[&] { ++announced; }, [] { return false; }});
  ASSERT_TRUE(lock.ok()) << lock.error().Message();
  EXPECT_EQ(announced, 0);
}

TEST(InstallLockTest, TheLockFileExistsOnlyWhileHeld) {
  test_support::TempDir dir;
  {
    auto lock = InstallLock::Acquire(dir.Path().string());
    ASSERT_TRUE(lock.ok());
    EXPECT_TRUE(std::filesystem::exists(dir.Path() / kInstallLockName));
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

// Four at once: whoever waited on a file that its holder removed takes the lock anew, so
// no two ever hold it together.
TEST(InstallLockTest, NoTwoHoldersAtOnce) {
  test_support::TempDir dir;
  std::atomic<int> holders = 0, most = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        auto lock = InstallLock::Acquire(dir.Path().string());
        ASSERT_TRUE(lock.ok());
        int now = ++holders;
        int seen = most;
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --holders;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most, 1);
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

// Whether the run before left its work unfinished: only a lock file that nobody removed
// says so, whether its holder was already gone or dies while this one waits.
TEST(InstallLockTest, TellsWhenTheRunBeforeWasInterrupted) {
  test_support::TempDir dir;
  const std::string folder = dir.Path().string();
  {
    auto lock = InstallLock::Acquire(folder);
    ASSERT_TRUE(lock.ok());
    EXPECT_FALSE(lock->LeftByInterruptedRun());  // nothing before it
  }
  {
    auto lock = InstallLock::Acquire(folder);
    ASSERT_TRUE(lock.ok());
    EXPECT_FALSE(lock->LeftByInterruptedRun());  // the run before ended and removed its file
  }
  {
    // A killed holder: its lock is released, its file stays.
    auto killed = platform::FileHandle::Open(platform::PathToUtf8(dir.Path() / kInstallLockName), O_RDWR | O_CREAT, 0644);
    ASSERT_TRUE(killed.ok());
  }
  {
    auto lock = InstallLock::Acquire(folder);
    ASSERT_TRUE(lock.ok());
    EXPECT_TRUE(lock->LeftByInterruptedRun());
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));

  // Killed while the next run waits for it.
  auto holder = platform::FileHandle::Open(platform::PathToUtf8(dir.Path() / kInstallLockName), O_RDWR | O_CREAT, 0644);
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(platform::LockExclusive(*holder).ok());
  std::optional<bool> interrupted;
  std::thread waiter([&] {
    auto lock = InstallLock::Acquire(folder);
    if (lock.ok()) interrupted = lock->LeftByInterruptedRun();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  holder->Close();  // dies without removing the file
  waiter.join();
  ASSERT_TRUE(interrupted.has_value());
  EXPECT_TRUE(*interrupted);
}

// A holder killed between marking its file released and removing it: the next run takes
// that file as it is (no endless start over) and knows the run before had ended.
TEST(InstallLockTest, AReleasedFileStillUnderItsNameIsTakenAsFinished) {
  test_support::TempDir dir;
  {
    auto marked = platform::FileHandle::Open(platform::PathToUtf8(dir.Path() / kInstallLockName), O_RDWR | O_CREAT, 0644);
    ASSERT_TRUE(marked.ok());
    ASSERT_TRUE(marked->WriteAll("released").ok());
  }
  {
    auto lock = InstallLock::Acquire(dir.Path().string());
    ASSERT_TRUE(lock.ok()) << lock.error().Message();
    EXPECT_FALSE(lock->LeftByInterruptedRun());
    EXPECT_EQ(std::filesystem::file_size(dir.Path() / kInstallLockName), 0u);  // held again
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

TEST(InstallLockTest, FolderWithoutALockFileFails) {
  test_support::TempDir dir;
  auto lock = InstallLock::Acquire((dir.Path() / "missing").string());
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().errnum, ENOENT);
}

}  // namespace
}  // namespace units
