// MD5 of streams side by side: every lane kernel this processor runs against OpenSSL's
// MD5 of the same bytes, and the file hasher over sizes that end on and beside the
// block and read-size edges, with more files than lanes.
#include "platform/digest/Md5Lanes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "platform/digest/MultiFileMd5.h"
#include "tests/support/Bytes.h"
#include "tests/support/TestServer.h"

namespace platform {

// Test names and failures show a kernel by its name.
void PrintTo(const Md5LaneKernel& kernel, std::ostream* out) { *out << kernel.name; }

namespace {

using test_support::Md5;
using test_support::NoiseBytes;

std::string KernelName(const testing::TestParamInfo<Md5LaneKernel>& info) { return std::string(info.param.name); }

class Md5LaneKernelTest : public testing::TestWithParam<Md5LaneKernel> {};

// Each lane hashes its own bytes; calls of several block counts in a row, lanes
// reading from different offsets, must give each lane OpenSSL's digest of its stream.
TEST_P(Md5LaneKernelTest, EveryLaneMatchesTheScalarDigestOfItsStream) {
  const Md5LaneKernel& kernel = GetParam();
  const size_t counts[] = {1, 3, 0, 16, 1, 7};
  size_t totalBlocks = 0;
  for (size_t c : counts) totalBlocks += c;
  std::vector<std::string> streams;
  for (size_t lane = 0; lane < kernel.lanes; ++lane) {
    streams.push_back(NoiseBytes(totalBlocks * 64, static_cast<uint32_t>(100 + lane)));
  }
  alignas(64) uint32_t words[4 * MultiFileMd5::kMaxLanes];
  for (size_t w = 0; w < 4; ++w) {
    for (size_t lane = 0; lane < kernel.lanes; ++lane) words[w * kernel.lanes + lane] = kMd5InitialWords[w];
  }
  size_t done = 0;
  for (size_t count : counts) {
    const uint8_t* blocks[MultiFileMd5::kMaxLanes];
    for (size_t lane = 0; lane < kernel.lanes; ++lane) {
      blocks[lane] = reinterpret_cast<const uint8_t*>(streams[lane].data()) + done * 64;
    }
    kernel.compress(words, blocks, count);
    done += count;
  }
  for (size_t lane = 0; lane < kernel.lanes; ++lane) {
    uint32_t own[4];
    for (size_t w = 0; w < 4; ++w) own[w] = words[w * kernel.lanes + lane];
    std::optional<platform::Md5> md5 = platform::Md5::Restore(LaneState(own, totalBlocks * 64));
    ASSERT_TRUE(md5);
    EXPECT_EQ(md5->Final(), Md5(streams[lane])) << "lane " << lane;
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, Md5LaneKernelTest, testing::ValuesIn(Md5LaneKernels().begin(),
                                                                        Md5LaneKernels().end()),
                         KernelName);

// Every machine has the scalar kernel, last; each kernel fits the hasher and can pay.
TEST(Md5LaneKernels, TheScalarOneComesLastAndEveryKernelFitsTheHasher) {
  const std::span<const Md5LaneKernel> kernels = Md5LaneKernels();
  ASSERT_FALSE(kernels.empty());
  EXPECT_EQ(kernels.back().name, "scalar");
  EXPECT_EQ(kernels.back().lanes, 1u);
  EXPECT_EQ(&ScalarMd5LaneKernel(), &kernels.back());
  EXPECT_EQ(&BestMd5LaneKernel(), &kernels.front());
  for (const Md5LaneKernel& kernel : kernels) {
    EXPECT_LE(kernel.lanes, MultiFileMd5::kMaxLanes) << kernel.name;
    EXPECT_GE(kernel.worthFrom, 1u) << kernel.name;
    EXPECT_LE(kernel.worthFrom, kernel.lanes) << kernel.name;
  }
}

class MultiFileMd5Test : public testing::TestWithParam<Md5LaneKernel> {};

// Files of sizes around the block and the read size, more of them than there are lanes,
// each added as soon as a lane is free: every digest equals the file's MD5.
TEST_P(MultiFileMd5Test, HashesEveryFileAsItsOwnMd5) {
  constexpr size_t kReadSize = 256;
  const size_t sizes[] = {0,   1,   63,  64,  65,  127, 128, 255, 256, 257, 511, 512,
                          513, 700, 1000, 4096, 4097, 3 * kReadSize + 17, 20000, 33};
  test_support::TempDir dir;
  std::vector<std::string> paths;
  std::vector<std::string> contents;
  // More than twice as many files as the widest kernel has lanes, so that every lane
  // takes several files in turn.
  std::vector<size_t> fileSizes;
  for (size_t i = 0; fileSizes.size() < 2 * MultiFileMd5::kMaxLanes + 5; ++i) {
    fileSizes.push_back(sizes[i % std::size(sizes)] + 7 * (i / std::size(sizes)));
  }
  for (size_t i = 0; i < fileSizes.size(); ++i) {
    contents.push_back(NoiseBytes(fileSizes[i], static_cast<uint32_t>(i)));
    paths.push_back((dir.Path() / ("f" + std::to_string(i))).string());
    dir.Write("f" + std::to_string(i), contents.back());
  }

  MultiFileMd5 hasher(GetParam(), kReadSize);
  std::map<size_t, size_t> fileInLane;
  std::map<size_t, Md5Digest> digests;
  size_t next = 0;
  std::vector<MultiFileMd5::Finished> finished;
  while (next < paths.size() || hasher.Busy() > 0) {
    while (next < paths.size() && hasher.HasFreeLane()) {
      Result<size_t> lane = hasher.Add(paths[next]);
      ASSERT_TRUE(lane) << lane.error().Message();
      ASSERT_LT(*lane, hasher.Lanes());
      ASSERT_EQ(fileInLane.count(*lane), 0u) << "lane " << *lane << " handed out twice";
      fileInLane[*lane] = next++;
    }
    finished.clear();
    hasher.Step(finished);
    for (MultiFileMd5::Finished& f : finished) {
      ASSERT_TRUE(f.digest) << f.digest.error().Message();
      ASSERT_EQ(fileInLane.count(f.lane), 1u);
      digests[fileInLane[f.lane]] = *f.digest;
      fileInLane.erase(f.lane);
    }
  }
  ASSERT_EQ(digests.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(digests[i], Md5(contents[i])) << fileSizes[i] << " bytes";
}

// A file that cannot be opened is refused at once, naming it; one that cannot be read
// (a folder) ends with the read's error, and the other lanes go on to their digests.
TEST_P(MultiFileMd5Test, FilesThatCannotBeOpenedOrReadEndWithTheirErrors) {
  test_support::TempDir dir;
  const std::string content = NoiseBytes(5000, 9);
  dir.Write("good", content);
  std::filesystem::create_directory(dir.Path() / "folder");
  MultiFileMd5 hasher(GetParam(), 1024);

  const std::string missing = (dir.Path() / "missing").string();
  Result<size_t> refused = hasher.Add(missing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().errnum, ENOENT);
  EXPECT_NE(refused.error().context.find(missing), std::string::npos) << refused.error().context;
  EXPECT_EQ(hasher.Busy(), 0u);

  std::map<size_t, std::string> names;
  Result<size_t> good = hasher.Add((dir.Path() / "good").string());
  ASSERT_TRUE(good);
  names[*good] = "good";
  if (hasher.HasFreeLane()) {
    Result<size_t> folder = hasher.Add((dir.Path() / "folder").string());
    ASSERT_TRUE(folder);
    names[*folder] = "folder";
  }
  std::map<std::string, MultiFileMd5::Finished> ended;
  std::vector<MultiFileMd5::Finished> finished;
  for (int steps = 0; hasher.Busy() > 0 && steps < 1000; ++steps) {
    finished.clear();
    hasher.Step(finished);
    for (MultiFileMd5::Finished& f : finished) ended.emplace(names[f.lane], std::move(f));
  }
  ASSERT_EQ(hasher.Busy(), 0u);
  ASSERT_TRUE(ended.at("good").digest);
  EXPECT_EQ(*ended.at("good").digest, Md5(content));
  if (names.size() == 2) {
    const Result<Md5Digest>& folder = ended.at("folder").digest;
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().errnum, EISDIR);
    EXPECT_NE(folder.error().context.find("folder"), std::string::npos);
  }
}

// A hasher told to hold fewer files than it has lanes takes no more, and frees a lane
// for the next file as one ends.
TEST_P(MultiFileMd5Test, HoldsNoMoreFilesThanAllowed) {
  test_support::TempDir dir;
  std::vector<std::string> contents;
  for (int i = 0; i < 3; ++i) {
    contents.push_back(NoiseBytes(1000 + 300 * i, static_cast<uint32_t>(50 + i)));
    dir.Write("f" + std::to_string(i), contents.back());
  }
  MultiFileMd5 hasher(GetParam(), 256, /*maxFiles=*/2);
  const size_t allowed = std::min<size_t>(2, hasher.Lanes());
  std::map<size_t, size_t> fileInLane;
  for (size_t i = 0; i < allowed; ++i) fileInLane[*hasher.Add((dir.Path() / ("f" + std::to_string(i))).string())] = i;
  EXPECT_FALSE(hasher.HasFreeLane());
  std::map<size_t, Md5Digest> digests;
  std::vector<MultiFileMd5::Finished> finished;
  size_t next = allowed;
  while (hasher.Busy() > 0) {
    finished.clear();
    hasher.Step(finished);
    for (MultiFileMd5::Finished& f : finished) {
      ASSERT_TRUE(f.digest);
      digests[fileInLane[f.lane]] = *f.digest;
      fileInLane.erase(f.lane);
    }
    while (next < contents.size() && hasher.HasFreeLane()) {
      fileInLane[*hasher.Add((dir.Path() / ("f" + std::to_string(next))).string())] = next;
      ++next;
    }
    EXPECT_LE(hasher.Busy(), allowed);
  }
  ASSERT_EQ(digests.size(), contents.size());
  for (size_t i = 0; i < contents.size(); ++i) EXPECT_EQ(digests[i], Md5(contents[i]));
}

INSTANTIATE_TEST_SUITE_P(Kernels, MultiFileMd5Test, testing::ValuesIn(Md5LaneKernels().begin(),
                                                                       Md5LaneKernels().end()),
                         KernelName);

}  // namespace
}  // namespace platform
