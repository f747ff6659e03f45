// Large files published with content-cut blocks and a chunk index: the .bz2 stays one
// stream that every decoder reads whole, each indexed block decodes on its own to what the
// index records, an insertion changes few blocks, and the index is kept, made again or
// removed together with its .bz2.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Units/bzip2/BlockDecoder.h"
#include "Units/bzip2/Crc.h"
#include "Units/chunks/ChunkIndex.h"
#include "Units/chunks/ContentChunker.h"
#include "Units/list/UpdateList.h"
#include "platform/Desktop.h"
#include "platform/digest/Sha256.h"
#include "tests/bzip2/DecodeReference.h"
#include "tests/support/RecordingDesktop.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempDir.h"
#include "tools/publish/Publish.h"
#include "tools/publish/PublishedCheck.h"

namespace {

namespace fs = std::filesystem;
using test_support::ReadBytes;
using test_support::TempDir;
using units::chunks::ChunkIndex;
using units::chunks::IndexBlock;

// A game data file: lines of words and numbers, which bzip2 shrinks as it does real ones.
std::string GameData(size_t size, uint32_t seed) {
  static const char* const kWords[] = {"[unit]", "name=", "Orcish Grunt", "hitpoints=", "38", "movement_type=",
                                       "orcishfoot", "\n", "  ", "#define", "ATTACK", "blade", "{", "}"};
  std::mt19937 random(seed);
  std::string out;
  out.reserve(size + 32);
  while (out.size() < size) {
    out += kWords[random() % std::size(kWords)];
    if (random() % 5 == 0) out += std::to_string(random() % 1000);
    out += ' ';
  }
  out.resize(size);
  return out;
}

std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

ChunkIndex ReadIndex(const fs::path& file) {
  const std::string bytes = ReadBytes(file);
  auto index = units::chunks::ReadChunkIndex(Bytes(bytes));
  if (!index) {
    ADD_FAILURE() << file << ": " << index.error().context;
    return {};
  }
  return *index;
}

// What one block holds, decoded on its own from only the bytes that hold its bits, as a
// range request fetches them: nothing when the block is not sound there or does not end
// where the index says.
std::optional<std::string> DecodeBlock(const std::string& compressed, const IndexBlock& block, int level) {
  const units::chunks::BlockBytes range = units::chunks::BytesOf(block);
  const std::string bytes = compressed.substr(range.first, range.end - range.first);
  units::bzip2::BlockWorkspace workspace;
  units::bzip2::BlockDecoder decoder;
  const uint64_t end = range.magicBit + block.bitLength;
  if (bytes.size() != range.end - range.first ||
      decoder.Read(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), range.magicBit + 48, end, level,
                   workspace) != units::bzip2::BlockRead::Decoded ||
      decoder.endBit() != end) {
    return std::nullopt;
  }
  std::string out(size_t{block.length} + 1, '\0');
  size_t produced = 0;
  while (size_t n = decoder.Produce(out.data() + produced, out.size() - produced)) produced += n;
  if (!decoder.valid()) return std::nullopt;
  out.resize(produced);
  return out;
}

class ChunkedPublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::InstallDesktop(&desktop_);
    options_.gameDir = game_.Path();
    options_.outDir = out_.Path();
    options_.indexFrom = 1'000'000;
  }
  void TearDown() override { platform::InstallDesktop(nullptr); }

  publish::Summary Publish() {
    log_.clear();
    auto summary = publish::Publish(options_, [this](const std::string& line) { log_ += line + "\n"; });
    if (!summary) {
      ADD_FAILURE() << "publish refused: " << summary.error().Message();
      return {};
    }
    return *summary;
  }
  std::string Refusal() {
    auto summary = publish::Publish(options_, [](const std::string&) {});
    if (summary) {
      ADD_FAILURE() << "the publish succeeded";
      return {};
    }
    return summary.error().Message();
  }
  publish::ListEntry Entry(const std::string& path) const {
    auto list = publish::ReadUpdateList(out_.Path() / "files.xml");
    if (!list) {
      ADD_FAILURE() << list.error().Message();
      return {};
    }
    for (const publish::ListEntry& entry : list->entries) {
      if (entry.path == path) return entry;
    }
    ADD_FAILURE() << path << " is not listed";
    return {};
  }
  fs::path Out(const std::string& name) const { return out_.Path() / name; }

  test_support::RecordingDesktop desktop_;
  TempDir game_, out_;
  publish::Options options_;
  std::string log_;
};

TEST_F(ChunkedPublishTest, ALargeFileIsOneStreamOfIndexedBlocksCutByContent) {
  const std::string big = GameData(3'500'000, 1);
  game_.Write("data/big.cfg", big);
  game_.Write("small.txt", "below the threshold");
  Publish();
  const std::string compressed = ReadBytes(Out("data/big.cfg.bz2"));
  const std::string index_bytes = ReadBytes(Out("data/big.cfg.bz2.idx"));
  ASSERT_FALSE(index_bytes.empty());
  EXPECT_FALSE(fs::exists(Out("small.txt.bz2.idx")));

  // Every decoder reads it whole, as one stream: bzip2 itself, libbzip2 fed as the
  // launcher feeds it, and the launcher's own serial and parallel decoders.
  for (const char* tool : {"bzip2", "lbzip2", "pbzip2"}) {
    const test_support::RunResult bunzip =
        test_support::RunProgram({"/bin/sh", "-c", std::string(tool) + " -dc \"$0\"", Out("data/big.cfg.bz2").string()});
    EXPECT_EQ(bunzip.exitCode, 0) << tool << ": " << bunzip.err;
    EXPECT_TRUE(bunzip.out == big) << tool << " -d gave " << bunzip.out.size() << " bytes";
  }
  const std::vector<size_t> arrivals = bzip2_test::Arrivals(compressed.size(), 3);
  for (const auto& [name, decoded] :
       {std::pair{"libbzip2", bzip2_test::SerialDecode(compressed, arrivals, 1)},
        std::pair{"parallel", bzip2_test::ParallelDecode(compressed, arrivals, 1)},
        std::pair{"own", bzip2_test::OwnDecode(compressed, 1)}}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(decoded.failureCode.has_value());
    EXPECT_TRUE(decoded.output == big) << decoded.output.size() << " bytes";
    EXPECT_EQ(decoded.streamEnds, std::vector<uint64_t>{compressed.size()});
  }

  // The launcher's parser reads the index's digest from the list.
  units::FileSet files;
  units::File self;
  ASSERT_TRUE(units::ParseUpdateList(ReadBytes(Out("files.xml")), files, self));
  std::map<std::string, units::File> byPath;
  for (const units::File& file : files) byPath[file.path] = file;
  ASSERT_TRUE(byPath["data\\big.cfg"].indexSha256);
  EXPECT_EQ(*byPath["data\\big.cfg"].indexSha256, platform::Sha256Of(index_bytes));
  EXPECT_FALSE(byPath["small.txt"].indexSha256);

  // The index: the file's content-defined chunks, each one block found where it says.
  const ChunkIndex index = ReadIndex(Out("data/big.cfg.bz2.idx"));
  EXPECT_EQ(index.chunking, units::chunks::kDefaultChunking);
  EXPECT_EQ(index.level, 9);
  EXPECT_EQ(index.uncompressedSize, big.size());
  EXPECT_EQ(index.compressedSize, compressed.size());
  const std::vector<uint64_t> cuts = units::chunks::CutAll(Bytes(big), units::chunks::kDefaultChunking);
  ASSERT_EQ(index.blocks.size(), cuts.size());
  EXPECT_GE(index.blocks.size(), 5u);
  for (size_t i = 0; i < index.blocks.size(); ++i) {
    SCOPED_TRACE("block " + std::to_string(i));
    const IndexBlock& block = index.blocks[i];
    EXPECT_EQ(block.offset + block.length, cuts[i]);
    const std::string expected = big.substr(block.offset, block.length);
    EXPECT_EQ(block.sha256, platform::Sha256Of(expected));
    EXPECT_EQ(block.crc, units::bzip2::BlockCrc(reinterpret_cast<const uint8_t*>(expected.data()), expected.size()));
    const std::optional<std::string> decoded = DecodeBlock(compressed, block, index.level);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(*decoded == expected) << decoded->size() << " bytes";
  }
}

// A few bytes inserted near the start: the blocks after the next cut or two are the same
// as before, compressed to the same bits, so a launcher fetches only the changed ones.
TEST_F(ChunkedPublishTest, AnInsertionNearTheStartChangesOnlyAFewBlocks) {
  const std::string before = GameData(6'000'000, 2);
  game_.Write("big.cfg", before);
  Publish();
  const ChunkIndex old_index = ReadIndex(Out("big.cfg.bz2.idx"));
  std::string after = before;
  after.insert(1000, "#define INSERTED_BY_A_PATCH\n");
  game_.Write("big.cfg", after);
  Publish();
  const ChunkIndex new_index = ReadIndex(Out("big.cfg.bz2.idx"));
  ASSERT_GE(new_index.blocks.size(), 8u);

  std::map<platform::Sha256Digest, const IndexBlock*> old_blocks;
  for (const IndexBlock& block : old_index.blocks) old_blocks.emplace(block.sha256, &block);
  size_t changed = 0;
  for (const IndexBlock& block : new_index.blocks) {
    const auto same = old_blocks.find(block.sha256);
    if (same == old_blocks.end()) {
      ++changed;
      continue;
    }
    EXPECT_EQ(block.offset, same->second->offset + 28);
    EXPECT_EQ(block.crc, same->second->crc);
    EXPECT_EQ(block.bitLength, same->second->bitLength);
  }
  EXPECT_GE(changed, 1u);
  EXPECT_LE(changed, 2u) << "of " << new_index.blocks.size();
  EXPECT_EQ(ReadBytes(Out("big.cfg.bz2")).size(), static_cast<size_t>(Entry("big.cfg").size));
}

// A kept .bz2 keeps its index only while the index is the one the list names and fits
// it; otherwise the file is compressed again (under its old time stamp: its content did
// not change), and the new index is the one listed.
TEST_F(ChunkedPublishTest, AKeptFileKeepsOnlyASoundIndex) {
  game_.Write("big.cfg", GameData(2'000'000, 3));
  game_.Write("other.cfg", GameData(1'500'000, 4));
  struct Case {
    const char* name;
    std::function<void(const fs::path& index)> change;
    bool kept;
  } cases[] = {
      {"nothing changed", [](const fs::path&) {}, true},
      {"the index removed", [](const fs::path& index) { fs::remove(index); }, false},
      {"a byte of the index changed",
       [](const fs::path& index) {
         std::string bytes = ReadBytes(index);
         bytes[bytes.size() - 5] ^= 1;
         test_support::WriteBytes(index, bytes);
       },
       false},
      {"another file's index in its place",
       [this](const fs::path& index) { fs::copy_file(Out("other.cfg.bz2.idx"), index, fs::copy_options::overwrite_existing); },
       false},
      {"the index cut short",
       [](const fs::path& index) { fs::resize_file(index, fs::file_size(index) - 64); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out_.Path());
    Publish();
    const publish::ListEntry first = Entry("big.cfg");
    const std::string first_bz2 = ReadBytes(Out("big.cfg.bz2"));
    c.change(Out("big.cfg.bz2.idx"));
    const publish::Summary summary = Publish();
    EXPECT_EQ(summary.compressed, c.kept ? 0u : 1u) << log_;
    const publish::ListEntry second = Entry("big.cfg");
    const std::string index_bytes = ReadBytes(Out("big.cfg.bz2.idx"));
    EXPECT_EQ(second.indexSha256, platform::Sha256Hex(platform::Sha256Of(index_bytes)));
    EXPECT_EQ(second.indexSha256, first.indexSha256);  // the same content makes the same index
    EXPECT_EQ(second.timestamp, first.timestamp);
    EXPECT_TRUE(ReadBytes(Out("big.cfg.bz2")) == first_bz2);
    if (!c.kept) {
      EXPECT_NE(log_.find("again: its published .bz2 had no sound chunk index"), std::string::npos) << log_;
    }
  }
}

// The check of a kept .bz2 against its index finds any block not where, or not what, the
// index says.
TEST_F(ChunkedPublishTest, BlocksAreCheckedWhereTheIndexSays) {
  game_.Write("big.cfg", GameData(2'500'000, 5));
  Publish();
  const fs::path compressed = Out("big.cfg.bz2");
  const ChunkIndex index = ReadIndex(Out("big.cfg.bz2.idx"));
  ASSERT_GE(index.blocks.size(), 3u);
  EXPECT_TRUE(publish::BlocksMatchIndex(compressed, index, 2));
  struct Case {
    const char* name;
    std::function<void(ChunkIndex&)> change;
  } cases[] = {
      {"another digest", [](ChunkIndex& x) { x.blocks[1].sha256[0] ^= 1; }},
      {"another CRC", [](ChunkIndex& x) { x.blocks[2].crc ^= 1; }},
      {"the bits between two blocks moved",
       [](ChunkIndex& x) {
         x.blocks[0].bitLength -= 8;
         x.blocks[1].bitOffset -= 8;
         x.blocks[1].bitLength += 8;
       }},
      {"lengths moved between two blocks",
       [](ChunkIndex& x) {
         x.blocks[0].length -= 1;
         x.blocks[1].offset -= 1;
         x.blocks[1].length += 1;
       }},
  };
  for (const Case& c : cases) {
    ChunkIndex changed = index;
    c.change(changed);
    EXPECT_FALSE(publish::BlocksMatchIndex(compressed, changed, 2)) << c.name;
  }
  // One bit flipped inside the last block's bits.
  std::string bytes = ReadBytes(compressed);
  const IndexBlock& last = index.blocks.back();
  bytes[(last.bitOffset + last.bitLength / 2) / 8] ^= 0x10;
  test_support::WriteBytes(compressed, bytes);
  EXPECT_FALSE(publish::BlocksMatchIndex(compressed, index, 2));
}

TEST_F(ChunkedPublishTest, StaleIndexesGoWithTheirFiles) {
  game_.Write("gone.cfg", GameData(1'200'000, 6));
  game_.Write("stays.cfg", GameData(1'200'000, 7));
  Publish();
  ASSERT_TRUE(fs::exists(Out("gone.cfg.bz2.idx")));
  ASSERT_TRUE(fs::exists(Out("stays.cfg.bz2.idx")));
  fs::remove(game_.Path() / "gone.cfg");
  Publish();
  EXPECT_FALSE(fs::exists(Out("gone.cfg.bz2")));
  EXPECT_FALSE(fs::exists(Out("gone.cfg.bz2.idx")));
  EXPECT_TRUE(fs::exists(Out("stays.cfg.bz2.idx")));

  // Below the threshold now: the .bz2 is kept as it is, its index no longer listed nor served.
  options_.indexFrom = 2'000'000;
  const std::string kept = ReadBytes(Out("stays.cfg.bz2"));
  EXPECT_EQ(Publish().compressed, 0u);
  EXPECT_TRUE(ReadBytes(Out("stays.cfg.bz2")) == kept);
  EXPECT_FALSE(fs::exists(Out("stays.cfg.bz2.idx")));
  EXPECT_TRUE(Entry("stays.cfg").indexSha256.empty());
  EXPECT_EQ(ReadBytes(Out("files.xml")).find("index-sha256"), std::string::npos);
}

// An index that cannot be put in place fails the commit like a .bz2 that cannot: the
// previous .bz2 and list stay as they were.
TEST_F(ChunkedPublishTest, AnIndexThatCannotBePlacedLeavesThePreviousPublication) {
  game_.Write("big.cfg", GameData(1'200'000, 8));
  options_.indexFrom = 10'000'000;
  Publish();
  const std::string list = ReadBytes(Out("files.xml"));
  const std::string bz2 = ReadBytes(Out("big.cfg.bz2"));
  game_.Write("big.cfg", GameData(1'300'000, 9));
  fs::create_directories(Out("big.cfg.bz2.idx/in the way"));
  options_.indexFrom = 1'000'000;
  EXPECT_NE(Refusal().find("big.cfg.bz2.idx"), std::string::npos);
  EXPECT_TRUE(ReadBytes(Out("files.xml")) == list);
  EXPECT_TRUE(ReadBytes(Out("big.cfg.bz2")) == bz2);
}

// The command takes the size as a plain count of bytes; from 0 on every file, the empty
// one too, gets an index.
TEST_F(ChunkedPublishTest, CommandTakesTheSizeFromWhichFilesGetAnIndex) {
  game_.Write("a.txt", "some text");
  game_.Write("empty.dat", "");
  auto run = [&](const std::string& value) {
    return test_support::RunProgram(
        {PUBLISH_PROGRAM, game_.Path().string(), out_.Path().string(), "--index-from", value});
  };
  for (const char* wrong : {"", "-1", "+5", " 5", "1k", "0x10", "99999999999999999999999"}) {
    const test_support::RunResult refused = run(wrong);
    EXPECT_EQ(refused.exitCode, 2) << "\"" << wrong << "\"";
    EXPECT_NE(refused.err.find("--index-from takes a size in bytes"), std::string::npos) << refused.err;
  }
  EXPECT_FALSE(fs::exists(Out("files.xml")));

  const test_support::RunResult published = run("0");
  ASSERT_EQ(published.exitCode, 0) << published.err;
  for (const char* name : {"a.txt", "empty.dat"}) {
    SCOPED_TRACE(name);
    const ChunkIndex index = ReadIndex(Out(std::string(name) + ".bz2.idx"));
    EXPECT_EQ(index.compressedSize, ReadBytes(Out(std::string(name) + ".bz2")).size());
    EXPECT_EQ(Entry(name).indexSha256, platform::Sha256Hex(platform::Sha256Of(ReadBytes(Out(std::string(name) + ".bz2.idx")))));
  }
  EXPECT_TRUE(ReadIndex(Out("empty.dat.bz2.idx")).blocks.empty());
  EXPECT_EQ(ReadIndex(Out("a.txt.bz2.idx")).blocks.size(), 1u);
}

}  // namespace
