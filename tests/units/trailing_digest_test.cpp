// The digests read back behind a writer: whatever the pace of the writer against the
// readers, they equal a one-pass digest of the same bytes; a read that fails and a stop
// request end the readers with an error, never with a digest.
#include "Units/TrailingDigest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

platform::Md5Digest OnePassMd5(const std::string& bytes) {
  platform::Md5 md5;
  md5.Update(bytes.data(), bytes.size());
  return md5.Final();
}

platform::Sha256Digest OnePassSha256(const std::string& bytes) {
  platform::Sha256 sha256;
  sha256.Update(bytes.data(), bytes.size());
  return sha256.Final();
}

platform::FileHandle Open(const fs::path& path, int flags) {
  platform::Result<platform::FileHandle> file = platform::FileHandle::Open(path.string(), flags, 0600);
  EXPECT_TRUE(file.ok()) << file.error().Message();
  return std::move(*file);
}

// A second handle on the same open file, as the staged file hands the digest one.
platform::FileHandle Duplicate(const platform::FileHandle& file) {
  return platform::FileHandle(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
}

struct WritePattern {
  const char* name;
  size_t prefix;                   // bytes in the file before the readers start
  std::vector<size_t> writes;      // then written in pieces of these sizes, in turn
  std::chrono::microseconds pause;  // between two pieces: readers catch up and wait
};
void PrintTo(const WritePattern& p, std::ostream* os) { *os << p.name; }

std::vector<size_t> Pieces(size_t count, size_t smallest, size_t largest) {
  std::vector<size_t> sizes;
  for (size_t i = 0; i < count; ++i) sizes.push_back(smallest + (i * 7919) % (largest - smallest + 1));
  return sizes;
}

class TrailingDigestPatterns : public testing::TestWithParam<WritePattern> {};

TEST_P(TrailingDigestPatterns, EqualsOnePassDigest) {
  const WritePattern& p = GetParam();
  size_t total = p.prefix;
  for (size_t size : p.writes) total += size;
  const std::string bytes = NoiseBytes(total, 7);

  for (bool withSha256 : {false, true}) {
    SCOPED_TRACE(withSha256 ? "MD5 and SHA-256" : "MD5 only");
    TempDir dir;
    platform::FileHandle file = Open(dir.Path() / "staged", O_RDWR | O_CREAT | O_TRUNC);
    ASSERT_TRUE(file.WriteAll(bytes.data(), p.prefix).ok());
    TrailingDigest digest(Duplicate(file), p.prefix, withSha256);
    size_t at = p.prefix;
    for (size_t size : p.writes) {
      ASSERT_TRUE(file.WriteAll(bytes.data() + at, size).ok());
      at += size;
      digest.Written(at);
      if (p.pause.count() > 0) std::this_thread::sleep_for(p.pause);
    }
    platform::Result<TrailingDigest::Digests> result = digest.Finish(at);
    ASSERT_TRUE(result.ok()) << result.error().Message();
    EXPECT_EQ(result->md5, OnePassMd5(bytes));
    ASSERT_EQ(result->sha256.has_value(), withSha256);
    if (withSha256) {
      EXPECT_EQ(*result->sha256, OnePassSha256(bytes));
    }
    EXPECT_FALSE(digest.ReadFailed());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Writes, TrailingDigestPatterns,
    testing::Values(
        WritePattern{"PrefixOnly", 3'000'000, {}, {}},
        WritePattern{"NothingAtAll", 0, {}, {}},
        WritePattern{"EmptyPrefix", 0, Pieces(40, 1, 70'000), {}},
        WritePattern{"PrefixThenManySmallWrites", 1'000'000, Pieces(600, 1, 4'000), {}},
        // The readers are still in the prefix when the writer is done.
        WritePattern{"WriterFasterThanReaders", 8'000'000, Pieces(20, 65'536, 65'536), {}},
        // The readers catch up after every piece and wait for the next.
        WritePattern{"WriterSlowerThanReaders", 300'000, Pieces(30, 1, 300'000), std::chrono::microseconds(2000)}),
    [](const testing::TestParamInfo<WritePattern>& info) { return std::string(info.param.name); });

TEST(TrailingDigestTest, Md5SoFarIsTheDigestOfEverythingWrittenAndTheReadersGoOn) {
  const std::string bytes = NoiseBytes(2'500'000, 3);
  TempDir dir;
  platform::FileHandle file = Open(dir.Path() / "staged", O_RDWR | O_CREAT | O_TRUNC);
  ASSERT_TRUE(file.WriteAll(bytes.data(), 1'000'000).ok());
  TrailingDigest digest(Duplicate(file), 1'000'000, /*withSha256=*/true);
  size_t written = 1'000'000;
  for (size_t next : {1'700'000u, 2'500'000u}) {
    platform::Result<platform::Md5Digest> sofar = digest.Md5SoFar();
    ASSERT_TRUE(sofar.ok()) << sofar.error().Message();
    EXPECT_EQ(*sofar, OnePassMd5(bytes.substr(0, written))) << written;
    ASSERT_TRUE(file.WriteAll(bytes.data() + written, next - written).ok());
    digest.Written(next);
    written = next;
  }
  platform::Result<TrailingDigest::Digests> result = digest.Finish(bytes.size());
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->md5, OnePassMd5(bytes));
  EXPECT_EQ(*result->sha256, OnePassSha256(bytes));
}

struct ReadFailure {
  const char* name;
  int openFlags;          // of the handle the readers get
  uint64_t declared;      // bytes declared written; the file holds 100,000
  int errnum;
};
void PrintTo(const ReadFailure& f, std::ostream* os) { *os << f.name; }

class TrailingDigestReadFailures : public testing::TestWithParam<ReadFailure> {};

TEST_P(TrailingDigestReadFailures, EndWithTheErrorAndNoDigest) {
  const ReadFailure& f = GetParam();
  TempDir dir;
  const fs::path path = dir.Path() / "staged";
  test_support::WriteFile(path, NoiseBytes(100'000, 5));
  for (bool withSha256 : {false, true}) {
    SCOPED_TRACE(withSha256 ? "MD5 and SHA-256" : "MD5 only");
    TrailingDigest digest(Open(path, f.openFlags), f.declared, withSha256);
    platform::Result<platform::Md5Digest> sofar = digest.Md5SoFar();
    ASSERT_FALSE(sofar.ok());
    EXPECT_EQ(sofar.error().errnum, f.errnum);
    EXPECT_TRUE(digest.ReadFailed());
    platform::Result<TrailingDigest::Digests> result = digest.Finish(f.declared);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().errnum, f.errnum);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Errors, TrailingDigestReadFailures,
    testing::Values(
        // Someone cut the staged file short behind the writer's back.
        ReadFailure{"FileEndsBeforeTheDeclaredOffset", O_RDONLY, 150'000, EIO},
        ReadFailure{"HandleCannotRead", O_WRONLY, 100'000, EBADF}),
    [](const testing::TestParamInfo<ReadFailure>& info) { return std::string(info.param.name); });

TEST(TrailingDigestTest, StopRequestEndsTheReadersBeforeTheEnd) {
  const std::string bytes = NoiseBytes(16'000'000, 9);
  TempDir dir;
  const fs::path path = dir.Path() / "staged";
  test_support::WriteFile(path, bytes);
  for (bool withSha256 : {false, true}) {
    SCOPED_TRACE(withSha256 ? "MD5 and SHA-256" : "MD5 only");
    std::atomic<int> asked{0};
    // Yes from the fourth question on: each reader has read at most three pieces.
    TrailingDigest digest(Open(path, O_RDONLY), bytes.size(), withSha256, [&asked] { return ++asked > 3; });
    platform::Result<TrailingDigest::Digests> result = digest.Finish(bytes.size());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().errnum, ECANCELED);
    EXPECT_FALSE(digest.ReadFailed());
    // The file needs 62 pieces of 256 KiB per reader; they stopped at the first yes.
    EXPECT_LE(asked.load(), withSha256 ? 5 : 4);
  }
}

TEST(TrailingDigestTest, CancelEndsReadersWhetherWaitingOrReading) {
  const std::string bytes = NoiseBytes(16'000'000, 11);
  TempDir dir;
  const fs::path path = dir.Path() / "staged";
  test_support::WriteFile(path, bytes);
  {
    // Caught up and waiting for the writer, which never declares more.
    TrailingDigest digest(Open(path, O_RDONLY), 1000, /*withSha256=*/true);
    ASSERT_TRUE(digest.Md5SoFar().ok());
  }
  // Reading: cancelled in the midst of the file. The stop question, asked before every
  // read, counts the reads and slows them down from the third on; none follows the cancel.
  std::atomic<int> asked{0};
  TrailingDigest digest(Open(path, O_RDONLY), bytes.size(), /*withSha256=*/true, [&asked] {
    if (++asked > 3) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return false;
  });
  while (asked.load() < 3) std::this_thread::yield();
  digest.Cancel();
  const int afterCancel = asked.load();
  EXPECT_LT(afterCancel, 2 * 62);  // 62 pieces of 256 KiB per reader make the whole file
  platform::Result<TrailingDigest::Digests> result = digest.Finish(bytes.size());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().errnum, ECANCELED);
  EXPECT_EQ(asked.load(), afterCancel);
}

}  // namespace
}  // namespace units
