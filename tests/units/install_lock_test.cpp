// One run at a time per installation: a second holder waits for the first.
#include "Units/InstallLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "tests/support/TestServer.h"

namespace units {
namespace {

TEST(InstallLockTest, SecondHolderWaitsUntilTheFirstReleases) {
  test_support::TempDir dir;
  // Held in an optional so that reset() can release the lock in mid-test, while the second thread
  // still runs.
  std::optional<platform::Result<InstallLock>> first(InstallLock::Acquire(dir.Path().string()));
  ASSERT_TRUE(first->ok()) << first->error().Message();
  std::atomic<bool> acquired = false;
  std::thread second([&] {
    auto lock = InstallLock::Acquire(dir.Path().string());
    acquired = lock.ok();
  });
  // Gives the second thread time to reach Acquire; a thread that starts later still passes the
  // check below.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(acquired);  // still waiting
  // Must come before join(): the second thread ends only once Acquire returns, which waits for
  // this release.
  first.reset();
  second.join();
  EXPECT_TRUE(acquired);
}

TEST(InstallLockTest, FolderWithoutALockFileFails) {
  test_support::TempDir dir;
  auto lock = InstallLock::Acquire((dir.Path() / "missing").string());
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().errnum, ENOENT);
}

}  // namespace
}  // namespace units
