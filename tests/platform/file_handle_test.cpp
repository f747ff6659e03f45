// FileHandle's whole-buffer reads and writes: they must survive signals that interrupt
// the system call (EINTR) and short transfers, and ReadAll must stop at its limit.
#include "platform/FileHandle.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <pthread.h>
#include <signal.h>
#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/TestServer.h"

namespace platform {
namespace {

std::atomic<int> signals_delivered{0};
void CountSignal(int) { signals_delivered.fetch_add(1); }

// Installs a SIGUSR1 handler without SA_RESTART, so a blocked read(2) or write(2) in the
// target thread returns EINTR (or a short count) when the signal arrives.
class InterruptingSignals : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction action {};
    action.sa_handler = CountSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous_), 0);
    signals_delivered = 0;
  }
  void TearDown() override { sigaction(SIGUSR1, &previous_, nullptr); }

  // Sends SIGUSR1 to `target` every millisecond until `done` is set.
  std::thread Pester(pthread_t target, const std::atomic<bool>& done) {
    return std::thread([target, &done] {
      while (!done) {
        pthread_kill(target, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }

  struct sigaction previous_ {};
};

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
  return bytes;
}

TEST_F(InterruptingSignals, WriteAllDeliversEveryByteThroughAPipeUnderSignals) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FileHandle reader(fds[0]), writer(fds[1]);
  const std::string sent = Pattern(4 * 1024 * 1024);  // far more than a pipe holds

  std::string received;
  std::thread drain([&] {
    char buffer[4096];
    for (;;) {
      // A slow reader: the writer blocks and is interrupted many times.
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      const ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
      if (n > 0) received.append(buffer, static_cast<size_t>(n));
      else if (n == 0 || errno != EINTR) break;
    }
  });
  std::atomic<bool> done{false};
  std::thread pester = Pester(pthread_self(), done);
  const Status status = writer.WriteAll(sent.data(), sent.size());
  done = true;
  pester.join();
  writer.Close();
  drain.join();

  ASSERT_TRUE(status.ok()) << status.error().Message();
  EXPECT_GT(signals_delivered.load(), 0);
  EXPECT_TRUE(received == sent) << "received " << received.size() << " of " << sent.size() << " bytes";
}

TEST_F(InterruptingSignals, ReadAllCollectsEveryByteFromATrickle) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FileHandle reader(fds[0]), writer(fds[1]);
  const std::string sent = Pattern(200 * 1000);

  std::thread trickle([&] {
    for (size_t at = 0; at < sent.size(); at += 1000) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      ASSERT_TRUE(writer.WriteAll(sent.data() + at, 1000).ok());
    }
    writer.Close();
  });
  std::atomic<bool> done{false};
  std::thread pester = Pester(pthread_self(), done);
  auto received = reader.ReadAll();
  done = true;
  pester.join();
  trickle.join();

  ASSERT_TRUE(received.ok()) << received.error().Message();
  EXPECT_GT(signals_delivered.load(), 0);
  EXPECT_TRUE(*received == sent);
}

TEST(ReadWholeFileTest, HonoursItsLimitExactly) {
  test_support::TempDir dir;
  dir.Write("ten", "0123456789");
  const std::string path = (dir.Path() / "ten").string();

  struct Case {
    size_t limit;
    bool ok;
  } cases[] = {{SIZE_MAX, true}, {10, true}, {9, false}, {0, false}};
  for (const Case& c : cases) {
    auto content = ReadWholeFile(path, c.limit);
    ASSERT_EQ(content.ok(), c.ok) << "limit " << c.limit;
    if (c.ok) {
      EXPECT_EQ(*content, "0123456789");
    } else {
      EXPECT_EQ(content.error().errnum, EFBIG);
      EXPECT_NE(content.error().Message().find("larger than limit"), std::string::npos);
      EXPECT_NE(content.error().Message().find(path), std::string::npos);
    }
  }
}

TEST(ReadWholeFileTest, ALimitStopsAnEndlessSourceWithoutReadingIt) {
  // /dev/zero never ends: only the limit can stop the read.
  auto content = ReadWholeFile("/dev/zero", 1 << 20);
  ASSERT_FALSE(content.ok());
  EXPECT_EQ(content.error().errnum, EFBIG);
}

TEST(ReadWholeFileTest, AMissingFileNamesPathAndErrno) {
  auto content = ReadWholeFile("/nonexistent/folder/file");
  ASSERT_FALSE(content.ok());
  EXPECT_EQ(content.error().errnum, ENOENT);
  EXPECT_EQ(content.error().Message(), "cannot open /nonexistent/folder/file: No such file or directory");
}

TEST(FileHandleTest, CloseCheckedReportsAFailedClose) {
  FileHandle closed_twice(::dup(0));
  ASSERT_TRUE(closed_twice.IsOpen());
  ::close(closed_twice.get());  // the descriptor is gone beneath the handle
  const Status status = closed_twice.CloseChecked();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().errnum, EBADF);
  EXPECT_FALSE(closed_twice.IsOpen());
}

TEST(FileHandleTest, WriteAllReportsErrnoOfAFullDevice) {
  auto full = FileHandle::Open("/dev/full", O_WRONLY);
  if (!full) GTEST_SKIP() << "no /dev/full";
  const Status status = full->WriteAll("x", 1);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().errnum, ENOSPC);
}

// The kernel's own count of descriptor slots, FDSize in /proc/self/status.
int DescriptorTableSize() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("FDSize:", 0) == 0) return std::stoi(line.substr(7));
  }
  return -1;
}

// The table holds the reserved count afterwards, with no descriptor left open; a count
// beyond the process's limit is cut to it instead of failing.
TEST(ReserveDescriptorTableTest, GrowsTheTableAndLeavesNothingOpen) {
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const int wanted = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 700));
  ReserveDescriptorTable(wanted);
  EXPECT_GE(DescriptorTableSize(), wanted);
  // The lowest free descriptor is the one free before: nothing was left open.
  const int after = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(after, probe);
  ::close(after);
  ReserveDescriptorTable(1 << 30);
  EXPECT_GE(DescriptorTableSize(), wanted);
}

}  // namespace
}  // namespace platform
