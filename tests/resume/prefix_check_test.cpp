// The check of a continued file's kept bytes: they are read back once and compared with
// the SHA-256 that the saved digest state gives. Only the very bytes match; a file that
// cannot be read, or ends early, never does; a stop request and the destructor end the
// reader promptly.
#include "Units/resume/PrefixCheck.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Bytes.h"
#include "tests/support/TestServer.h"

namespace units {
namespace {

namespace fs = std::filesystem;
using test_support::NoiseBytes;
using test_support::TempDir;

platform::FileHandle Open(const fs::path& path, int flags) {
  platform::Result<platform::FileHandle> file = platform::FileHandle::Open(path.string(), flags, 0600);
  EXPECT_TRUE(file.ok()) << file.error().Message();
  return std::move(*file);
}

struct Case {
  const char* name;
  size_t length;         // bytes to check; the file holds 1,000,000 (four 256 KiB pieces)
  size_t flipAt;         // a byte of the file changed after the state was taken; npos: none
  int openFlags;         // of the handle the reader gets
  PrefixCheck::Outcome expected;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PrefixCheckCases : public testing::TestWithParam<Case> {};

TEST_P(PrefixCheckCases, MatchesOnlyTheBytesTheStateWasTakenOver) {
  const Case& c = GetParam();
  std::string bytes = NoiseBytes(1'000'000, 7);
  // The state a fetch saved after the first `length` bytes it wrote.
  platform::Sha256 sha256;
  sha256.Update(bytes.data(), std::min(c.length, bytes.size()));
  const platform::Sha256Digest expected = sha256.Final();
  if (c.flipAt != std::string::npos) bytes[c.flipAt] ^= 0x01;
  TempDir dir;
  test_support::WriteFile(dir.Path() / "staged", bytes);
  PrefixCheck check(Open(dir.Path() / "staged", c.openFlags), c.length, expected);
  EXPECT_EQ(check.Wait(), c.expected);
  const bool failed = c.expected == PrefixCheck::Outcome::Differs || c.expected == PrefixCheck::Outcome::Unreadable;
  EXPECT_EQ(check.Failed(), failed);
}

constexpr size_t kNone = std::string::npos;
INSTANTIATE_TEST_SUITE_P(
    Cases, PrefixCheckCases,
    testing::Values(Case{"WholeFile", 1'000'000, kNone, O_RDONLY, PrefixCheck::Outcome::Matches},
                    Case{"PrefixAcrossPieces", 600'001, kNone, O_RDONLY, PrefixCheck::Outcome::Matches},
                    Case{"NothingKept", 0, kNone, O_RDONLY, PrefixCheck::Outcome::Matches},
                    // Bytes after the prefix are no part of it.
                    Case{"ByteChangedAfterThePrefix", 600'001, 600'001, O_RDONLY, PrefixCheck::Outcome::Matches},
                    Case{"FirstByteChanged", 1'000'000, 0, O_RDONLY, PrefixCheck::Outcome::Differs},
                    Case{"LastByteOfThePrefixChanged", 600'001, 600'000, O_RDONLY, PrefixCheck::Outcome::Differs},
                    // Cut short behind the fetch's back.
                    Case{"FileEndsBeforeThePrefix", 1'500'000, kNone, O_RDONLY, PrefixCheck::Outcome::Unreadable},
                    Case{"HandleCannotRead", 1'000'000, kNone, O_WRONLY, PrefixCheck::Outcome::Unreadable}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// With marks the bytes are checked piece by piece, each from its mark's state to the next
// one's: only the very bytes pass, and a mark that was not taken over them fails too.
TEST(PrefixCheck, PiecesBetweenMarksMatchOnlyTheirOwnBytes) {
  const std::string bytes = NoiseBytes(1'000'000, 13);
  auto stateAfter = [&bytes](size_t count) {
    platform::Sha256 sha256;
    sha256.Update(bytes.data(), count);
    return sha256.Save();
  };
  const std::vector<platform::Sha256State> marks = {stateAfter(300'000), stateAfter(650'001)};
  const platform::Sha256Digest expected = platform::Sha256Of(std::string_view(bytes).substr(0, 900'000));
  platform::Sha256State foreign = stateAfter(650'001);
  foreign[0] ^= 1;  // a chaining word no byte of this file leads to
  struct MarkCase {
    const char* name;
    size_t flipAt;
    std::vector<platform::Sha256State> marks;
    PrefixCheck::Outcome expected;
  };
  const MarkCase cases[] = {
      {"all pieces match", kNone, marks, PrefixCheck::Outcome::Matches},
      {"byte changed in the first piece", 10, marks, PrefixCheck::Outcome::Differs},
      {"byte changed in the middle piece", 500'000, marks, PrefixCheck::Outcome::Differs},
      {"last byte of the middle piece changed", 650'000, marks, PrefixCheck::Outcome::Differs},
      {"byte changed in the last piece", 899'999, marks, PrefixCheck::Outcome::Differs},
      {"byte changed after the prefix", 900'000, marks, PrefixCheck::Outcome::Matches},
      {"a mark of other bytes", kNone, {marks[0], foreign}, PrefixCheck::Outcome::Differs},
      {"marks out of order", kNone, {marks[1], marks[0]}, PrefixCheck::Outcome::Differs},
      {"a mark past the prefix", kNone, {marks[0], stateAfter(950'000)}, PrefixCheck::Outcome::Differs},
  };
  for (const MarkCase& c : cases) {
    std::string onDisk = bytes;
    if (c.flipAt != kNone) onDisk[c.flipAt] ^= 0x01;
    TempDir dir;
    test_support::WriteFile(dir.Path() / "staged", onDisk);
    PrefixCheck check(Open(dir.Path() / "staged", O_RDONLY), 900'000, expected, {}, c.marks);
    EXPECT_EQ(check.Wait(), c.expected) << c.name;
  }
}

TEST(PrefixCheck, StopRequestEndsTheReaderBeforeTheEnd) {
  const std::string bytes = NoiseBytes(16'000'000, 9);
  TempDir dir;
  test_support::WriteFile(dir.Path() / "staged", bytes);
  std::atomic<int> asked{0};
  // Yes from the fourth question on: the reader has read three pieces of 61.
  PrefixCheck check(Open(dir.Path() / "staged", O_RDONLY), bytes.size(), platform::Sha256Of(bytes),
                    [&asked] { return ++asked > 3; });
  EXPECT_EQ(check.Wait(), PrefixCheck::Outcome::Stopped);
  EXPECT_FALSE(check.Failed());
  EXPECT_EQ(asked.load(), 4);
}

TEST(PrefixCheck, DestructorEndsTheReaderInTheMidstOfTheFile) {
  const std::string bytes = NoiseBytes(16'000'000, 11);
  TempDir dir;
  test_support::WriteFile(dir.Path() / "staged", bytes);
  // The stop question, asked before every read, counts the reads and slows them down
  // from the third on; none follows the destructor.
  std::atomic<int> asked{0};
  {
    PrefixCheck check(Open(dir.Path() / "staged", O_RDONLY), bytes.size(), platform::Sha256Of(bytes), [&asked] {
      if (++asked > 3) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return false;
    });
    while (asked.load() < 3) std::this_thread::yield();
  }
  const int afterDestructor = asked.load();
  EXPECT_LT(afterDestructor, 61);  // 61 pieces of 256 KiB make the whole file
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(asked.load(), afterDestructor);
}

}  // namespace
}  // namespace units
