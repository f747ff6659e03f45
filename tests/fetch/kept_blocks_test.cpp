// Large files fetched in part against the real local test server: the .bz2 is published
// with content-defined blocks and its chunk index, the installation holds an older copy
// (or the same file under its old name), and the run copies the blocks it holds and asks
// only for the others by range. Whatever goes wrong on the way (no ranges, a damaged
// index, a wrong block, an answer cut short) ends with the correct file through the
// whole-file fetch; a list without an index fetches as it always did.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <span>

#include "Units/bzip2/BlockDecoder.h"
#include "Units/bzip2/ParallelEncoder.h"
#include "Units/chunks/ChunkIndex.h"
#include "Units/chunks/ContentChunker.h"
#include "Units/fetch/BlockAtBits.h"
#include "platform/digest/Sha256.h"
#include "tests/support/UpdateFixture.h"

namespace test_support {
namespace {

constexpr const char* kComplete = "Download complete, You may start the game";
constexpr const char* kBig = "maps\\world.pak";
const std::string kBigPath = "/maps/world.pak.bz2";
const std::string kIndexPath = "/maps/world.pak.bz2.idx";

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A file as publish lays it out: one bzip2 block per content-defined chunk, and the index.
struct Chunked {
  std::string bz2;
  units::chunks::ChunkIndex index;
  std::string indexBytes;
};

// Cut as publish cuts; the launcher cuts with what the index says.
constexpr units::chunks::ChunkerParameters kChunking = units::chunks::kDefaultChunking;

Chunked CompressInChunks(std::string_view content) {
  Chunked out;
  units::bzip2::ParallelEncoder encoder({.level = 9, .workers = 4}, [&](const uint8_t* data, size_t size) {
    out.bz2.append(reinterpret_cast<const char*>(data), size);
    return true;
  });
  uint64_t at = 0;
  for (uint64_t cut : units::chunks::CutAll(Bytes(content), kChunking)) {
    EXPECT_TRUE(encoder.WriteChunk(reinterpret_cast<const uint8_t*>(content.data()) + at, cut - at));
    at = cut;
  }
  EXPECT_TRUE(encoder.Finish()) << encoder.error();
  out.index.chunking = kChunking;
  out.index.level = 9;
  out.index.uncompressedSize = content.size();
  out.index.compressedSize = out.bz2.size();
  uint64_t offset = 0;
  for (const units::bzip2::EncodedBlock& block : encoder.blocks()) {
    out.index.blocks.push_back({.offset = offset,
                                .length = block.inputLength,
                                .crc = block.crc,
                                .bitOffset = block.bitOffset,
                                .bitLength = block.bitLength,
                                .sha256 = platform::Sha256Of(content.substr(offset, block.inputLength))});
    offset += block.inputLength;
  }
  platform::Result<std::string> written = units::chunks::WriteChunkIndex(out.index);
  EXPECT_TRUE(written) << (written ? "" : written.error().Message());
  if (written) out.indexBytes = *written;
  return out;
}

// `base` with `replacement` written over it at `at`.
std::string Overwritten(std::string base, size_t at, std::string_view replacement) {
  base.replace(at, replacement.size(), replacement);
  return base;
}

TEST(DecodeBlockAt, DecodesEachIndexedBlockOnItsOwnAndRefusesAnyMismatch) {
  const std::string content = NoiseBytes(1'500'000, 4);
  const Chunked chunked = CompressInChunks(content);
  ASSERT_GE(chunked.index.blocks.size(), 2u);
  units::bzip2::BlockWorkspace workspace;
  std::string out, whole;
  auto record = [](const units::chunks::IndexBlock& block) {
    return units::BlockRecord{block.bitOffset, block.bitLength, block.crc, block.length, block.sha256};
  };
  for (const units::chunks::IndexBlock& block : chunked.index.blocks) {
    const units::BlockRecord r = record(block);
    // Only the block's own bytes, as a range brings them.
    const std::string_view bits =
        std::string_view(chunked.bz2).substr(units::FirstByteOf(r), units::EndByteOf(r) - units::FirstByteOf(r));
    auto decoded = units::DecodeBlockAt(bits, units::FirstByteOf(r), r, 9, workspace, out);
    ASSERT_TRUE(decoded) << decoded.error();
    whole += out;
  }
  EXPECT_TRUE(whole == content);

  const units::BlockRecord good = record(chunked.index.blocks[1]);
  struct Case {
    const char* name;
    units::BlockRecord record;
    size_t dropLastBytes = 0;
  };
  units::BlockRecord shifted = good, longer = good, wrongCrc = good, wrongSha = good, wrongLength = good;
  shifted.bitOffset += 1;
  longer.bitLength += 8;
  wrongCrc.crc ^= 1;
  wrongSha.sha256[0] ^= 1;
  wrongLength.length -= 1;
  const Case cases[] = {
      {"not at a block magic", shifted},    {"another end", longer},       {"another CRC", wrongCrc},
      {"another SHA-256", wrongSha},        {"another length", wrongLength}, {"bits missing", good, 2},
  };
  for (const Case& c : cases) {
    const uint64_t first = units::FirstByteOf(good);
    const std::string bits = chunked.bz2.substr(first, units::EndByteOf(good) + 1 - first - c.dropLastBytes);
    EXPECT_FALSE(units::DecodeBlockAt(bits, first, c.record, 9, workspace, out)) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
  }
  // Damaged bits of the right length.
  std::string damaged = chunked.bz2;
  damaged[units::FirstByteOf(good) + 200] ^= 0x10;
  EXPECT_FALSE(units::DecodeBlockAt(damaged, 0, good, 9, workspace, out));
}

// A server folder with large files published in chunks (and a small one), and an
// installation that holds older copies.
class KeptBlocks : public ::testing::Test {
 protected:
  // A large file's list entry, its chunked .bz2 and index kept for Publish; `indexed`
  // gives it the index attribute.
  Item BigItem(const std::string& content, bool indexed = true, const std::string& path = kBig) {
    Chunked& chunked = chunked_[path] = CompressInChunks(content);
    // Listed as large, so that it gets a request of its own.
    Item item{.path = path, .content = content,
              .listedSize = std::max<int64_t>(static_cast<int64_t>(chunked.bz2.size()), units::LargeFileThreshold + 1),
              .usize = static_cast<int64_t>(content.size()), .timestamp = 7};
    if (indexed) item.attributes = " index-sha256=\"" + platform::Sha256Hex(platform::Sha256Of(chunked.indexBytes)) + "\"";
    return item;
  }
  const Chunked& Big() { return chunked_[kBig]; }

  // Publishes the items; the large ones get their chunked .bz2 and their index.
  void Publish(std::vector<Item> items, const std::string& removedRecord = "") {
    publication_ = std::make_unique<Publication>(root_.Path(), std::move(items));
    for (const auto& [path, chunked] : chunked_) {
      std::string slashed = path;
      for (char& c : slashed) c = c == '\\' ? '/' : c;
      WriteFile(root_.Path() / (slashed + ".bz2"), chunked.bz2);
      WriteFile(root_.Path() / (slashed + ".bz2.idx"), indexFile_.empty() ? chunked.indexBytes : indexFile_);
    }
    if (!removedRecord.empty()) {
      publication_->removedRecord = removedRecord;
      publication_->WriteList();
    }
  }

  std::unique_ptr<TestServer> Serve(const std::string& bigReply = "") {
    std::string routes = R"({"routes": {"POST /download.php": {"batch": true})";
    if (!bigReply.empty()) routes += R"(, ")" + kBigPath + R"(": )" + bigReply;
    return std::make_unique<TestServer>(TestServer::Options{root_.Path(), routes + "}}"});
  }

  // Requests for the large file's .bz2: how many asked for ranges, how many for all of it
  // (a batch that names it counts as one).
  struct BigRequests {
    int ranged = 0;
    int whole = 0;
  };
  static BigRequests Count(const TestServer& server, const std::string& path = kBigPath) {
    BigRequests count;
    const std::string name = path.substr(path.rfind('/') + 1);
    for (const auto& request : server.Requests()) {
      if (request.method == "POST" && BatchNames(request.body).find(name) != std::string::npos) {
        ++count.whole;
      }
      if (request.path != path) continue;
      (request.range.empty() ? count.whole : count.ranged)++;
    }
    return count;
  }

  void ExpectInstalled(const std::string& path, const std::string& content) {
    std::optional<std::string> bytes = ReadFile(installation_.File(path));
    ASSERT_TRUE(bytes.has_value()) << path;
    EXPECT_TRUE(*bytes == content) << path << " differs";
  }

  // Done, with the status and bars as any fetch shows them: the large file named while
  // it arrives, and the total bar never going back, also where a partial assembly gave
  // way to the whole file.
  static void ExpectSucceeded(const RunResult& result) {
    EXPECT_FALSE(result.Failed());
    EXPECT_TRUE(result.boxes.empty()) << result.boxes.front().caption << ": " << result.boxes.front().text;
    EXPECT_EQ(result.status, kComplete);
    EXPECT_NE(std::find(result.statusCaptions.begin(), result.statusCaptions.end(), std::string("Downloading maps/world.pak")),
              result.statusCaptions.end())
        << testing::PrintToString(result.statusCaptions);
    EXPECT_TRUE(TotalBarOnlyForward(result));
  }

  TempDir root_;
  Installation installation_;
  std::map<std::string, Chunked> chunked_;  // by list path
  std::string indexFile_;  // served instead of the right index when set
  std::unique_ptr<Publication> publication_;
  const std::string old_ = NoiseBytes(6'000'000, 21);
  const Item small_{.path = "small.txt", .content = "small\n", .timestamp = 6};
};

TEST_F(KeptBlocks, AnUpdatedFileFetchesOnlyItsChangedBlocks) {
  const std::string updated = Overwritten(old_, 3'000'000, NoiseBytes(50'000, 5));
  Publish({BigItem(updated), small_});
  WriteFile(installation_.File(kBig), old_);
  auto server = Serve();
  const RunResult result = RunUpdate(installation_, server->Url("/"));
  ExpectSucceeded(result);
  ExpectInstalled(kBig, updated);
  ExpectInstalled(small_.path, small_.content);
  const BigRequests requests = Count(*server);
  EXPECT_EQ(requests.whole, 0);
  EXPECT_GE(requests.ranged, 1);
  // One or two of about fifty blocks changed.
  const uint64_t sent = server->BodyBytesSent(kBigPath);
  RecordProperty("bz2_bytes", std::to_string(Big().bz2.size()));
  RecordProperty("bz2_bytes_sent", std::to_string(sent));
  EXPECT_GT(sent, 0u);
  EXPECT_LT(sent, Big().bz2.size() / 10) << "of " << Big().bz2.size();
  EXPECT_EQ(server->BodyBytesSent(kIndexPath), Big().indexBytes.size());
}

TEST_F(KeptBlocks, AnInsertionNearTheStartMovesOnlyAFewBlocks) {
  const std::string inserted = old_.substr(0, 10'000) + NoiseBytes(3'000, 6) + old_.substr(10'000);
  Publish({BigItem(inserted)});
  WriteFile(installation_.File(kBig), old_);
  auto server = Serve();
  ExpectSucceeded(RunUpdate(installation_, server->Url("/")));
  ExpectInstalled(kBig, inserted);
  EXPECT_EQ(Count(*server).whole, 0);
  RecordProperty("bz2_bytes", std::to_string(Big().bz2.size()));
  RecordProperty("bz2_bytes_sent", std::to_string(server->BodyBytesSent(kBigPath)));
  EXPECT_LT(server->BodyBytesSent(kBigPath), Big().bz2.size() / 10) << "of " << Big().bz2.size();
}

TEST_F(KeptBlocks, ARenamedFileCostsAlmostNothing) {
  const std::string oldPath = "maps\\old world.pak";
  Publish({BigItem(old_), small_},
          "<removed><file path=\"" + oldPath + "\" hashes=\"" + Md5Hex(old_) + "\"/></removed>");
  WriteFile(installation_.File(oldPath), old_);
  auto server = Serve();
  ExpectSucceeded(RunUpdate(installation_, server->Url("/")));
  ExpectInstalled(kBig, old_);
  // Not one byte of the .bz2: every block came from the old name, which then went.
  EXPECT_EQ(Count(*server).ranged + Count(*server).whole, 0);
  EXPECT_EQ(server->BodyBytesSent(kBigPath), 0u);
  EXPECT_FALSE(fs::exists(installation_.File(oldPath)));
}

TEST_F(KeptBlocks, ASmallerFileWithAnIndexIsFetchedInPartToo) {
  // Compresses to less than the one-request threshold: without a copy it goes into a
  // batch, with one it gets requests of its own.
  std::string text;
  for (uint64_t row = 0; text.size() < 6'000'000; ++row) text += std::to_string(row * 7919 % 100'003) + "\tgoblin\tcave\n";
  const std::string updated = Overwritten(text, 3'000'000, NoiseBytes(30'000, 8));
  Item item = BigItem(updated);
  item.listedSize = static_cast<int64_t>(Big().bz2.size());
  ASSERT_LE(*item.listedSize, units::LargeFileThreshold);
  Publish({small_, item});
  WriteFile(installation_.File(kBig), text);
  auto server = Serve();
  ExpectSucceeded(RunUpdate(installation_, server->Url("/")));
  ExpectInstalled(kBig, updated);
  ExpectInstalled(small_.path, small_.content);
  EXPECT_EQ(Count(*server).whole, 0);
  EXPECT_GE(Count(*server).ranged, 1);
  EXPECT_LT(server->BodyBytesSent(kBigPath), Big().bz2.size() / 2) << "of " << Big().bz2.size();

  // Without an older copy it is fetched in a batch, as before.
  Installation fresh;
  auto again = Serve();
  const RunResult result = RunUpdate(fresh, again->Url("/"));
  EXPECT_EQ(result.status, kComplete);
  EXPECT_EQ(Count(*again).ranged, 0);
  EXPECT_EQ(Count(*again).whole, 1);
  EXPECT_EQ(again->BodyBytesSent(kBigPath), 0u);
  EXPECT_TRUE(ReadFile(fresh.File(kBig)) == updated);
}

TEST_F(KeptBlocks, ASplitArchiveIsAssembledFromTheOldOne) {
  const std::string first = old_.substr(0, 3'500'000), second = old_.substr(3'500'000);
  const std::string oldPath = "maps\\all.pak";
  Publish({BigItem(first, true, "maps\\part1.pak"), BigItem(second, true, "maps\\part2.pak"), small_},
          "<removed><file path=\"" + oldPath + "\" hashes=\"" + Md5Hex(old_) + "\"/></removed>");
  WriteFile(installation_.File(oldPath), old_);
  auto server = Serve();
  const RunResult result = RunUpdate(installation_, server->Url("/"));
  EXPECT_FALSE(result.Failed());
  EXPECT_EQ(result.status, kComplete);
  ExpectInstalled("maps\\part1.pak", first);
  ExpectInstalled("maps\\part2.pak", second);
  // Only the block that holds the cut differs from the old file's.
  for (const char* part : {"/maps/part1.pak.bz2", "/maps/part2.pak.bz2"}) {
    EXPECT_EQ(Count(*server, part).whole, 0) << part;
    EXPECT_LT(server->BodyBytesSent(part), chunked_["maps\\part1.pak"].bz2.size() / 4) << part;
  }
  EXPECT_FALSE(fs::exists(installation_.File(oldPath)));
}

TEST_F(KeptBlocks, WhateverGoesWrongEndsWithTheWholeFile) {
  const std::string updated = Overwritten(old_, 2'000'000, NoiseBytes(40'000, 7));
  struct Case {
    const char* name;
    std::string bigReply;    // the scripted reply for the .bz2 ("" serves the file)
    bool damageIndex = false;
    bool rangesAsked = true;  // whether any range request comes before the whole file
  };
  const std::string file = R"("body_file": "maps/world.pak.bz2", "range": true)";
  const Case cases[] = {
      {"ranges ignored", "{" + file + R"(, "ignore_ranges": true})"},
      {"another range", "{" + file + R"(, "range_shift": 3})"},
      {"a wrong block", "{" + file + R"(, "range_lie": 1})"},
      {"an answer cut in the middle", "{" + file + R"(, "ranges_cut_after": 1000})"},
      {"a damaged index", "", true, false},
  };
  const Item item = BigItem(updated);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation installation;
    indexFile_ = c.damageIndex ? Overwritten(Big().indexBytes, 100, "\x7f") : "";
    Publish({item, small_});
    WriteFile(installation.File(kBig), old_);
    auto server = Serve(c.bigReply);
    const RunResult result = RunUpdate(installation, server->Url("/"));
    ExpectSucceeded(result);
    std::optional<std::string> bytes = ReadFile(installation.File(kBig));
    ASSERT_TRUE(bytes.has_value());
    EXPECT_TRUE(*bytes == updated);
    const BigRequests requests = Count(*server);
    EXPECT_EQ(requests.whole, 1);
    EXPECT_EQ(requests.ranged > 0, c.rangesAsked) << testing::PrintToString(RequestLines(*server));
  }
}

TEST_F(KeptBlocks, ACopyTooDifferentIsFetchedWhole) {
  const std::string updated = NoiseBytes(6'000'000, 99);
  Publish({BigItem(updated)});
  WriteFile(installation_.File(kBig), old_);
  auto server = Serve();
  ExpectSucceeded(RunUpdate(installation_, server->Url("/")));
  ExpectInstalled(kBig, updated);
  const BigRequests requests = Count(*server);
  EXPECT_EQ(requests.ranged, 0);
  EXPECT_EQ(requests.whole, 1);
}

TEST_F(KeptBlocks, AListWithoutTheIndexFetchesAsBefore) {
  const std::string updated = Overwritten(old_, 3'000'000, NoiseBytes(50'000, 5));
  Publish({BigItem(updated, /*indexed=*/false), small_});
  WriteFile(installation_.File(kBig), old_);
  auto server = Serve();
  ExpectSucceeded(RunUpdate(installation_, server->Url("/")));
  ExpectInstalled(kBig, updated);
  EXPECT_EQ(Count(*server).whole, 1);
  EXPECT_EQ(Count(*server).ranged, 0);
  EXPECT_EQ(Count(*server, kIndexPath).whole, 0);
}

}  // namespace
}  // namespace test_support
