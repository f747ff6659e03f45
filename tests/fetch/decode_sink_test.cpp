// The decode sink on its own: replies fed block by block as libcurl would hand them over.
#include <gtest/gtest.h>

#include "Units/DecodeSink.h"
#include "Units/DownloaderThread.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/Text.h"
#include "tests/fetch/FetchFixture.h"

namespace fetch_test {
namespace {

// One list entry and the bytes served for it. Setting listedContent makes the listed digest
// disagree with a stream that is itself intact, which is how the tests provoke a mismatch.
struct Listed {
  std::string path;
  std::string content;
  std::string listedContent;  // whose digest is listed; content's when empty
};

// A fetch phase over entries in a fresh installation folder.
class Phase {
 public:
  // Every content becomes a bzip2 stream of its own, and reply_ is their plain concatenation in
  // list order. Nothing but the end of a stream marks where one file stops and the next begins.
  // The listed sizes are the compressed ones.
  explicit Phase(const std::vector<Listed>& entries) : run_(host_.MakeRun("http://127.0.0.1:1/")) {
    for (const Listed& e : entries) {
      std::string compressed = Bzip2(e.content);
      files_.emplace_back(false, false, platform::Utf8ToUtf16(e.path),
                          Md5Hex(e.listedContent.empty() ? e.content : e.listedContent),
                          static_cast<int64_t>(compressed.size()), units::Timestamp{});
      reply_ += compressed;
    }
    // A default entry follows the real ones, so currentFile still indexes an element once the last
    // file is done: with three files it ends at 3 in a vector of four.
    files_.emplace_back();
    // The run keeps the address of this object's own vector, so a Phase has to stay where it was
    // constructed.
    run_->fileList = &files_;
    run_->currentFile = 0;
    run_->totalBytes = static_cast<int64_t>(reply_.size());
    units::BeginDecodePhase(*run_);
    // Counting from now keeps a quick test under the one-second threshold for the speed text,
    // unless the test moves lastTick itself.
    run_->lastTick = platform::QueryPerformanceCounter();
  }

  // Feeds bytes in blocks of at most blockSize; false as soon as a block is refused.
  bool Feed(std::string_view bytes, size_t blockSize) {
    for (size_t at = 0; at < bytes.size(); at += blockSize) {
      // substr clamps the last block: 10 bytes in blocks of 4 arrive as 4, 4 and 2. Each block is
      // a separate copy that is gone after the call, so the sink cannot lean on the bytes of an
      // earlier one.
      std::string block(bytes.substr(at, blockSize));
      // As in libcurl's write callback, a return value other than the number of bytes offered
      // means that the transfer has to stop.
      if (units::DecodeSink(block.data(), 1, block.size(), run_.get()) != block.size()) return false;
    }
    return true;
  }

  const std::string& Reply() const { return reply_; }
  units::TDownloaderThread& Run() { return *run_; }
  engine_test::EngineHost& Host() { return host_; }
  const Installation& Folder() const { return installation_; }

 private:
  Installation installation_;
  // run_ is made from host_ in the constructor's initialiser list, and members are initialised in
  // declaration order, so host_ has to stay above run_.
  engine_test::EngineHost host_;
  std::unique_ptr<units::TDownloaderThread> run_;
  std::vector<units::File> files_;
  std::string reply_;
};

// The exact multiple is the edge case: the last buffer is filled completely, so a partly filled
// buffer cannot serve as the sign that the stream has ended.
const std::string kZeros(4 * 65536, '\0');  // decodes to exactly four full output buffers

// The parameter is the block size handed to Feed, so the same three files are cut at different
// places in each run.
class BlockSplit : public testing::TestWithParam<size_t> {};

TEST_P(BlockSplit, EveryFileOfTheSequenceIsWrittenAndChecked) {
  std::vector<Listed> entries = {{"one.bin", NoiseBytes(20'000, 7)}, {"sub\\zeros.bin", kZeros}, {"three.txt", "3"}};
  Phase phase(entries);
  fs::create_directories(phase.Folder().Path() / "sub");
  ASSERT_TRUE(phase.Feed(phase.Reply(), GetParam()));
  for (const Listed& e : entries) EXPECT_TRUE(ReadFile(phase.Folder().File(e.path)) == e.content) << e.path;
  EXPECT_EQ(phase.Run().currentFile, 3u);
  EXPECT_FALSE(phase.Run().outputFile.IsOpen());
  // Received bytes and progress count compressed input. The three files decode to 20000 + 262144 +
  // 1 = 282145 bytes, but the figure to reach is the length of the reply.
  EXPECT_EQ(phase.Run().receivedBytes, static_cast<int64_t>(phase.Reply().size()));
  EXPECT_TRUE(phase.Host().desktop.Boxes().empty());
  EXPECT_EQ(phase.Host().window.total_progress.Position(), static_cast<int64_t>(phase.Reply().size()));
  // The caption still names the last file because reaching the end of the list opens no further
  // entry that would replace it.
  EXPECT_EQ(phase.Host().window.lblStatus.Caption(), "Downloading three.txt");
  EXPECT_EQ(phase.Host().window.lblStatus.Tag(), -4);
}

// Whole reply in one block, single bytes, odd sizes, and libcurl's usual block size.
INSTANTIATE_TEST_SUITE_P(Splits, BlockSplit, testing::Values(size_t{1} << 30, 1, 7, 4096, 16384));

TEST(DecodeSink, StreamEndingWithTheBlockOpensTheNextEntryAtOnce) {
  Phase phase({{"a.txt", "first file"}, {"b.txt", "second file"}});
  // bzip2 yields the same bytes for the same text, so compressing it again gives the position
  // where the first stream ends inside the reply.
  size_t first = Bzip2("first file").size();
  // The only block stops exactly at the border, so not one byte of b.txt's stream has been
  // delivered when the next checks run.
  ASSERT_TRUE(phase.Feed(phase.Reply().substr(0, first), first));
  EXPECT_EQ(ReadFile(phase.Folder().File("a.txt")), "first file");
  EXPECT_EQ(ReadFile(phase.Folder().File("b.txt")), "");  // created, waiting for its stream
  EXPECT_EQ(phase.Run().currentFile, 1u);
  ASSERT_TRUE(phase.Feed(phase.Reply().substr(first), 1 << 20));
  EXPECT_EQ(ReadFile(phase.Folder().File("b.txt")), "second file");
}

TEST(DecodeSink, TextInsteadOfAStreamKeepsTheTextAndTheEntryReady) {
  Phase phase({{"a.txt", "first file"}, {"b.txt", "second file"}});
  size_t first = Bzip2("first file").size();
  // The text shares a block with the end of the first stream, so the sink has to split the block
  // at the border: the stream's part is counted and only the rest lands in serverText.
  std::string reply = phase.Reply().substr(0, first) + "Missing b.txt.bz2";
  EXPECT_FALSE(phase.Feed(reply, 1 << 20));
  units::TDownloaderThread& run = phase.Run();
  // In bzlib -5 is BZ_DATA_ERROR_MAGIC: the input did not begin with the bzip2 signature. That
  // tells a server's message from a stream damaged further in, which gives -4.
  EXPECT_EQ(run.lastDecodeResult, -5);
  EXPECT_EQ(run.serverText, "Missing b.txt.bz2");
  EXPECT_EQ(run.receivedBytes, static_cast<int64_t>(first));
  EXPECT_EQ(run.currentFile, 1u);
  EXPECT_EQ(ReadFile(phase.Folder().File("b.txt")), "");
  // A new reply that starts with the entry's stream completes it.
  ASSERT_TRUE(phase.Feed(phase.Reply().substr(first), 5));
  EXPECT_EQ(ReadFile(phase.Folder().File("b.txt")), "second file");
  EXPECT_EQ(run.currentFile, 2u);
}

TEST(DecodeSink, ReplyStartingWithTextCountsNothing) {
  Phase phase(std::vector<Listed>{{"a.txt", "first file"}});
  EXPECT_FALSE(phase.Feed("<html>Not found</html>", 1 << 20));
  EXPECT_EQ(phase.Run().lastDecodeResult, -5);
  EXPECT_EQ(phase.Run().serverText, "<html>Not found</html>");
  EXPECT_EQ(phase.Run().receivedBytes, 0);
  EXPECT_EQ(ReadFile(phase.Folder().File("a.txt")), "");
  // Text in place of a stream is only kept in serverText; the sink itself shows no box for it,
  // unlike for a damaged stream.
  EXPECT_TRUE(phase.Host().desktop.Boxes().empty());
}

TEST(DecodeSink, OnlyThePhasesFirstEntryNamedLikeTheLauncherGoesBesideIt) {
  // The test executable plays the launcher here, so its own file name is what an entry has to
  // carry to be taken for the launcher.
  const std::string self = platform::ExecutablePath().filename().string();
  // The first and third entries have the same path but different contents. Only the first is
  // diverted to the name with .new; the third is written under the plain name, so both results can
  // be told apart.
  Phase phase({{self, "new launcher"}, {"x.txt", "x"}, {self, "written over"}});
  ASSERT_TRUE(phase.Feed(phase.Reply(), 3));
  EXPECT_EQ(ReadFile(phase.Folder().File(self + ".new")), "new launcher");
  EXPECT_EQ(ReadFile(phase.Folder().File(self)), "written over");
}

TEST(DecodeSink, WrongDigestIsReportedRemovedAndTheNextEntryStillArrives) {
  Phase phase({{"dir\\bad.txt", "actual", "listed"}, {"good.txt", "fine"}});
  fs::create_directories(phase.Folder().Path() / "dir");
  // Feed still succeeds: a wrong digest is found only after the stream has decoded properly, and
  // it does not refuse the block. DigestMismatchSeen lets the caller learn of it afterwards.
  ASSERT_TRUE(phase.Feed(phase.Reply(), 1 << 20));
  auto boxes = phase.Host().desktop.Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Hashes mismatch!");
  EXPECT_EQ(boxes[0].caption, "dir\\bad.txt");
  EXPECT_EQ(boxes[0].icon, platform::MbIcon::Error);
  EXPECT_TRUE(units::DigestMismatchSeen(phase.Run()));
  EXPECT_FALSE(fs::exists(phase.Folder().File("dir\\bad.txt")));
  EXPECT_EQ(ReadFile(phase.Folder().File("good.txt")), "fine");
}

TEST(DecodeSink, DamagedStreamShowsTheDecompressorsCodeAndTheBlock) {
  Phase phase({{"a.bin", NoiseBytes(5000, 9)}});
  std::string reply = phase.Reply();
  // Flipping bits in the middle leaves the signature at the start intact, so the stream is
  // accepted first and fails later as BZ_DATA_ERROR, -4, and not as -5.
  reply[reply.size() / 2] ^= 0x55;
  EXPECT_FALSE(phase.Feed(reply, 1 << 20));
  auto boxes = phase.Host().desktop.Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "BZ_Error: -4");
  // The box shows the refused block, which equals the whole reply only because everything was fed
  // in one block.
  EXPECT_EQ(boxes[0].text, reply);
  EXPECT_EQ(boxes[0].icon, platform::MbIcon::None);
  EXPECT_FALSE(phase.Run().outputFile.IsOpen());
  // The unfinished file goes when the caller gives the transfer up.
  units::AbandonPartialFile(phase.Run());
  EXPECT_FALSE(fs::exists(phase.Folder().File("a.bin")));
}

TEST(DecodeSink, BytesAfterTheLastStreamAbortTheTransfer) {
  Phase phase(std::vector<Listed>{{"a.txt", "only"}});
  EXPECT_FALSE(phase.Feed(phase.Reply() + "trailing", 1 << 20));
  auto boxes = phase.Host().desktop.Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  // With the list used up there is no entry to open for the extra bytes, and the code is bzlib's
  // BZ_PARAM_ERROR, -2, not the -5 given where a stream was due. The finished file stays.
  EXPECT_EQ(boxes[0].caption, "BZ_Error: -2");
  EXPECT_EQ(ReadFile(phase.Folder().File("a.txt")), "only");
}

TEST(DecodeSink, FirstEntryThatCannotBeCreatedShowsFileInUse) {
  Phase phase(std::vector<Listed>{{"busy", "x"}});
  // A folder under the entry's name makes opening it for writing fail with EISDIR, whatever rights
  // the user running the tests has.
  fs::create_directories(phase.Folder().Path() / "busy");
  EXPECT_FALSE(phase.Feed(phase.Reply(), 1 << 20));
  auto boxes = phase.Host().desktop.Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text,
            "FILE IN USE!\n\nYour game is running or file is being used by a different application. Please close the "
            "game first and try again!");
  EXPECT_EQ(boxes[0].caption, std::to_string(EISDIR));
  EXPECT_EQ(boxes[0].icon, platform::MbIcon::Error);
}

TEST(DecodeSink, LaterEntryThatCannotBeCreatedShowsItsPath) {
  Phase phase({{"a.txt", "a"}, {"busy", "x"}});
  // The same obstacle as for a first entry, but met when a.txt's stream ends and the next entry is
  // opened. The box then carries the path and no icon instead of the long message.
  fs::create_directories(phase.Folder().Path() / "busy");
  EXPECT_FALSE(phase.Feed(phase.Reply(), 1 << 20));
  auto boxes = phase.Host().desktop.Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "busy");
  EXPECT_EQ(boxes[0].caption, std::to_string(EISDIR));
  EXPECT_EQ(boxes[0].icon, platform::MbIcon::None);
  EXPECT_EQ(ReadFile(phase.Folder().File("a.txt")), "a");
}

TEST(DecodeSink, DecodedDataThatCannotBeWrittenIsReported) {
  Phase phase(std::vector<Listed>{{"full.bin", "hello"}});
  // A device that refuses every write.
  fs::create_symlink("/dev/full", phase.Folder().File("full.bin"));
  EXPECT_FALSE(phase.Feed(phase.Reply(), 1 << 20));
  auto boxes = phase.Host().desktop.Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  // "hello" decodes to 5 bytes and the device takes none, hence 0 against 5. Opening /dev/full
  // succeeds, so the failure shows only at the write, with ENOSPC.
  EXPECT_EQ(boxes[0].text, "n = 0, sizeof(buffer) - strm.avail_out = 5");
  EXPECT_EQ(boxes[0].caption, std::to_string(ENOSPC));
  EXPECT_EQ(boxes[0].icon, platform::MbIcon::Error);
}

TEST(DecodeSink, PathLeavingTheInstallationIsNeverCreated) {
  test_support::TempDir outer;
  Phase phase(std::vector<Listed>{{"..\\escaped.txt", "x"}});
  fs::path parent = phase.Folder().Path().parent_path();
  EXPECT_FALSE(phase.Feed(phase.Reply(), 1 << 20));
  EXPECT_FALSE(fs::exists(parent / "escaped.txt"));
  ASSERT_EQ(phase.Host().desktop.Boxes().size(), 1u);
}

TEST(DecodeSink, SpeedTextChangesAtMostOncePerSecond) {
  Phase phase({{"a.bin", NoiseBytes(50'000, 4)}});
  std::vector<std::string> speeds;
  phase.Host().window.speedStatus.onCaption = [&](const std::string& c) { speeds.push_back(c); };
  units::TDownloaderThread& run = phase.Run();
  std::string_view reply = phase.Reply();
  ASSERT_TRUE(phase.Feed(reply.substr(0, 1000), 1000));
  ASSERT_EQ(speeds, std::vector<std::string>{""});  // opening the entry clears it
  // frequency is the number of ticks in a second, so the last update now seems two seconds old and
  // the next block is due a new speed.
  run.lastTick = platform::QueryPerformanceCounter() - 2 * run.frequency;
  ASSERT_TRUE(phase.Feed(reply.substr(1000, 1000), 1000));
  ASSERT_EQ(speeds.size(), 2u);
  EXPECT_TRUE(speeds[1].ends_with(" B/s")) << speeds[1];
  // Less than a second after that update: no new speed.
  run.lastTick = platform::QueryPerformanceCounter() + 10 * run.frequency;
  // lastTick lies ten seconds ahead, which makes the elapsed time negative; even on a slow machine
  // the remaining blocks stay below the one-second limit.
  ASSERT_TRUE(phase.Feed(reply.substr(2000), 1000));
  EXPECT_EQ(speeds.size(), 2u);
}

TEST(SizeText, UsesMegabytesOrGigabytesAndATruncatedPercentage) {
  // Units are decimal, and gigabytes begin above 1'000'000'000: exactly that many bytes read 1000
  // MB, one more reads 1.0 GB. Their ratio of 99.9999999% is cut to 99, so 100% cannot show early.
  // A total of 0 must give 0% and not a division by zero.
  struct Case {
    int64_t received, total;
    const char* text;
  } cases[] = {
      {1'500'000'000, 3'000'000'000, "1.5 GB of 3.0 GB (50%)"},
      {2'000'000, 8'000'000, "2 MB of 8 MB (25%)"},
      {1'000'000'000, 1'000'000'001, "1000 MB of 1.0 GB (99%)"},
      {0, 0, "0 MB of 0 MB (0%)"},
  };
  for (const Case& c : cases) EXPECT_EQ(units::SizeText(c.received, c.total), c.text);
}

TEST(CompressText, IsOneCompleteBzip2StreamOfTheText) {
  std::string names;
  // The 3000 names come to 82890 characters, a long and repetitive text beside the empty and the
  // very short one.
  for (int i = 0; i < 3000; ++i) names += "data\\maps\\tile_" + std::to_string(i) + ".bin.bz2*";
  for (const std::string& text : {std::string(), std::string("a.bz2"), names}) {
    std::string packed = units::CompressText(text);
    // BZh is the bzip2 signature and 9 the block size in units of 100,000 bytes. Empty text also
    // has to give a complete stream, not an empty string.
    EXPECT_EQ(packed.compare(0, 4, "BZh9"), 0);
    EXPECT_EQ(Bunzip2(packed), text);
  }
}

}  // namespace
}  // namespace fetch_test
