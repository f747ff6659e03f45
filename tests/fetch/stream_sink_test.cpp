// The stream sinks on their own: a reply's bytes, cut anywhere, become the entries'
// decoded bytes and stream ends, serially (StreamSink) and on every core
// (ParallelStreamSink). The entries here keep what they are given in memory and decide
// as the decode phase does whether a file goes on after a stream: while its bytes are not
// yet its content and its compressed size is not used up.
#include <bzlib.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Units/fetch/ParallelStreamSink.h"
#include "Units/fetch/StreamSink.h"
#include "tests/support/Bytes.h"
#include "tests/support/Bzip2.h"

namespace test_support {
namespace {

struct Listed {
  std::string content;
  size_t streams = 1;  // compressed as that many streams back to back
};

// The content as `streams` bzip2 streams back to back, as pbzip2 writes a file.
std::string Compressed(const Listed& entry) {
  std::string out;
  const size_t piece = (entry.content.size() + entry.streams - 1) / entry.streams;
  for (size_t i = 0; i < entry.streams; ++i) {
    out += Bzip2(std::string_view(entry.content).substr(std::min(i * piece, entry.content.size()), piece));
  }
  return out;
}

struct BlockEnd {
  uint64_t nextBit;
  uint32_t streamCrc;
  size_t decoded;  // the entry's decoded bytes at that boundary
  bool operator==(const BlockEnd&) const = default;
};

class Entries final : public units::EntryStreams {
 public:
  explicit Entries(const std::vector<Listed>& listed, bool checkpoints = false) : checkpoints_(checkpoints) {
    for (const Listed& entry : listed) {
      contents_.push_back(entry.content);
      sizes_.push_back(Compressed(entry).size());
      reply_ += Compressed(entry);
    }
    decoded.resize(listed.size());
  }

  bool AtEndMarker() const override { return cursor >= contents_.size(); }
  bool TakeDecoded(const char* data, size_t size) override {
    decoded.at(cursor).append(data, size);
    return true;
  }
  bool EntryGoesOn(uint64_t used) const override {
    return used < sizes_[cursor] && decoded[cursor] != contents_[cursor];
  }
  bool EntryEnded() override {
    ++cursor;
    if (serial != nullptr && !AtEndMarker()) serial->StartEntry();  // as the phase opens the next entry
    return true;
  }
  void DecodeFailed(int code) override { failures.push_back(code); }
  bool TakesCheckpoints() const override { return checkpoints_; }
  void BlockEnded(uint64_t nextBit, uint32_t streamCrc, int /*level*/) override {
    blockEnds.push_back({nextBit, streamCrc, decoded.at(cursor).size()});
  }

  const std::string& Reply() const { return reply_; }
  size_t CompressedSize(size_t i) const { return sizes_[i]; }

  size_t cursor = 0;
  std::vector<std::string> decoded;
  std::vector<int> failures;
  std::vector<BlockEnd> blockEnds;
  units::StreamSink* serial = nullptr;

 private:
  bool checkpoints_;
  std::vector<std::string> contents_;
  std::vector<size_t> sizes_;
  std::string reply_;
};

struct Fed {
  bool all = true;  // every piece was taken
  int64_t counted = 0;
  std::optional<std::string> serverText;
};

// Feeds `bytes` to a serial sink in pieces of `piece` bytes until one is refused.
Fed FeedSerially(units::StreamSink& sink, std::string_view bytes, size_t piece) {
  Fed fed;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    const std::string block(bytes.substr(at, piece));
    units::StreamSink::Consumed consumed = sink.Consume(block.data(), block.size());
    fed.counted += consumed.counted;
    if (!consumed.all) {
      fed.all = false;
      fed.serverText = consumed.serverText;
      break;
    }
  }
  return fed;
}

const std::vector<Listed> kSequence = {{NoiseBytes(30'000, 3), 3},
                                       {"a file of one stream"},
                                       {std::string(4 * 65536, '\0'), 2},  // four full output buffers
                                       {""}};

class SerialCut : public testing::TestWithParam<size_t> {};

TEST_P(SerialCut, EveryEntryGetsExactlyItsBytes) {
  Entries entries(kSequence);
  units::StreamSink sink(entries);
  entries.serial = &sink;
  sink.StartEntry();
  const Fed fed = FeedSerially(sink, entries.Reply(), GetParam());
  EXPECT_TRUE(fed.all);
  EXPECT_EQ(fed.counted, static_cast<int64_t>(entries.Reply().size()));
  EXPECT_EQ(entries.cursor, kSequence.size());
  for (size_t i = 0; i < kSequence.size(); ++i) EXPECT_TRUE(entries.decoded[i] == kSequence[i].content) << i;
  EXPECT_TRUE(entries.failures.empty());
}

// Single bytes and pairs cut inside the four bytes that open a file's next stream.
INSTANTIATE_TEST_SUITE_P(Pieces, SerialCut, testing::Values(size_t{1} << 30, 1, 2, 3, 5, 4096));

TEST(StreamSink, TextWhereAStreamShouldStartIsKeptWithTheBytesBeforeIt) {
  const std::vector<Listed> listed = {{NoiseBytes(20'000, 4), 2}, {"second"}};
  const std::string first = Bzip2(std::string_view(listed[0].content).substr(0, 10'000));
  const size_t whole = Compressed(listed[0]).size();
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string serverText;
    size_t counted;  // the bytes before the text
    size_t cursor;   // the entry whose stream should have started
  } cases[] = {
      {"after a complete file", {Compressed(listed[0]) + "Missing second.bz2"}, "Missing second.bz2", whole, 1},
      {"in a piece of its own", {Compressed(listed[0]), "Missing second.bz2"}, "Missing second.bz2", whole, 1},
      // A stream of the first file ended before it was whole: "BZ" may open its next
      // stream, so it is kept; the next piece shows it was the start of a text.
      {"starting with bytes kept from the piece before", {first + "BZ", "! not found"}, "BZ! not found",
       first.size(), 1},
      {"at the phase's start", {"<html>gone</html>"}, "<html>gone</html>", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Entries entries(listed);
    units::StreamSink sink(entries);
    entries.serial = &sink;
    sink.StartEntry();
    Fed fed;
    for (const std::string& piece : c.pieces) {
      Fed part = FeedSerially(sink, piece, piece.size());
      fed.counted += part.counted;
      fed.serverText = part.serverText;
      if (!part.all) break;
    }
    ASSERT_TRUE(fed.serverText.has_value());
    EXPECT_EQ(*fed.serverText, c.serverText);
    EXPECT_EQ(fed.counted, static_cast<int64_t>(c.counted));
    EXPECT_EQ(entries.cursor, c.cursor);
    EXPECT_TRUE(entries.decoded[1].empty());
    EXPECT_TRUE(entries.failures.empty());
    EXPECT_TRUE(sink.AtStreamStart());
  }
}

TEST(StreamSink, BytesAfterTheLastStreamAndDamagedDataAreNamedFailures) {
  const std::vector<Listed> listed = {{NoiseBytes(20'000, 5)}};
  std::string damaged = Compressed(listed[0]);
  damaged[damaged.size() / 2] ^= 0x55;
  struct Case {
    const char* name;
    std::string reply;
    int failure;
    size_t cursor;
  } cases[] = {
      {"bytes after the last stream", Compressed(listed[0]) + "trailing", BZ_PARAM_ERROR, 1},
      {"damaged data", damaged, BZ_DATA_ERROR, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Entries entries(listed);
    units::StreamSink sink(entries);
    entries.serial = &sink;
    sink.StartEntry();
    const Fed fed = FeedSerially(sink, c.reply, c.reply.size());
    EXPECT_FALSE(fed.all);
    EXPECT_FALSE(fed.serverText.has_value());
    EXPECT_EQ(fed.counted, 0);
    EXPECT_EQ(entries.failures, std::vector<int>{c.failure});
    EXPECT_EQ(entries.cursor, c.cursor);
  }
}

// Feeds a parallel sink in pieces; false as soon as decoding fails or stops.
bool FeedInParallel(units::ParallelStreamSink& sink, std::string_view bytes, size_t piece) {
  for (size_t at = 0; at < bytes.size(); at += piece) {
    if (!sink.Consume(bytes.data() + at, std::min(piece, bytes.size() - at))) return false;
  }
  return sink.Finish();
}

// A reply asked for one entry that carries another entry's stream after it: that stream
// is decoded into the next entry only when the reply may bring several.
TEST(ParallelStreamSink, AReplyOfOneEntryAdmitsNothingAfterIt) {
  const std::vector<Listed> listed = {{NoiseBytes(300'000, 6)}, {"next entry"}};
  for (bool oneEntry : {false, true}) {
    SCOPED_TRACE(oneEntry ? "one entry" : "several entries");
    Entries entries(listed);
    units::ParallelStreamSink sink(entries, oneEntry);
    const bool fed = FeedInParallel(sink, entries.Reply(), 16384);
    EXPECT_EQ(fed, !oneEntry);
    EXPECT_TRUE(entries.decoded[0] == listed[0].content);
    EXPECT_EQ(entries.decoded[1], oneEntry ? "" : listed[1].content);
    EXPECT_EQ(entries.cursor, oneEntry ? 1u : 2u);
    EXPECT_EQ(sink.OneEntryEnded(), oneEntry);
    const std::optional<units::bzip2::SerialFailure> failure = sink.Failure();
    ASSERT_EQ(failure.has_value(), oneEntry);
    if (!oneEntry) continue;
    EXPECT_EQ(failure->code, BZ_PARAM_ERROR);
    EXPECT_TRUE(failure->fromFailingCall.starts_with("BZh")) << failure->fromFailingCall.substr(0, 8);
  }
}

// A reply resumed at a block boundary: its decoded bytes go on exactly from there, and
// its block ends are told in the .bz2's own bits, as the whole reply tells them (the
// lead-in's end is the boundary it resumed from).
TEST(ParallelStreamSink, ResumedReplyGoesOnAtItsBlockInTheFilesOwnBits) {
  const std::vector<Listed> listed = {{NoiseBytes(3'000'000, 7)}};  // four blocks at level 9
  Entries whole(listed, /*checkpoints=*/true);
  {
    units::ParallelStreamSink sink(whole, /*oneEntry=*/true);
    ASSERT_TRUE(FeedInParallel(sink, whole.Reply(), 65536));
  }
  ASSERT_TRUE(whole.decoded[0] == listed[0].content);
  ASSERT_GE(whole.blockEnds.size(), 3u);

  for (size_t at : {size_t{0}, whole.blockEnds.size() - 2}) {
    SCOPED_TRACE("resumed after block " + std::to_string(at));
    const BlockEnd& from = whole.blockEnds[at];
    Entries resumed(listed, /*checkpoints=*/true);
    resumed.decoded[0] = listed[0].content.substr(0, from.decoded);
    units::ResumePoint point;
    point.nextBit = from.nextBit;
    point.written = static_cast<int64_t>(from.decoded);
    point.streamCrc = from.streamCrc;
    point.level = 9;
    units::ParallelStreamSink sink(resumed, /*oneEntry=*/true);
    sink.ResumeFrom(point);
    ASSERT_TRUE(FeedInParallel(sink, std::string_view(whole.Reply()).substr(from.nextBit / 8), 4099));
    EXPECT_TRUE(resumed.decoded[0] == listed[0].content);
    EXPECT_EQ(resumed.cursor, 1u);
    EXPECT_EQ(resumed.blockEnds, std::vector<BlockEnd>(whole.blockEnds.begin() + static_cast<long>(at),
                                                       whole.blockEnds.end()));
  }
}

}  // namespace
}  // namespace test_support
