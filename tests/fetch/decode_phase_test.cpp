// The decode phase on its own: replies fed block by block as libcurl would hand them
// over, into staged files that replace the installed ones only when complete and checked.
#include "Units/fetch/DecodePhase.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <ostream>
#include <optional>
#include <functional>
#include <fstream>
#include <iterator>

#include "Units/DownloaderThread.h"
#include "Units/fetch/Fetch.h"
#include "Units/resume/ResumeRecord.h"
#include "Units/fetch/StagedFile.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/Text.h"
#include "tests/support/UpdateFixture.h"
#include "tests/support/StatusTag.h"

namespace test_support {
namespace {

struct Listed {
  std::string path;
  std::string content;
  std::string listedContent;  // whose digest is listed; content's when empty
  int64_t usize = -1;         // the listed file size; none when negative
  size_t streams = 1;         // compressed as that many streams back to back
};

// The content as `streams` bzip2 streams back to back, as pbzip2 writes a file.
std::string Compressed(const std::string& content, size_t streams) {
  std::string out;
  const size_t piece = (content.size() + streams - 1) / streams;
  for (size_t i = 0; i < streams; ++i) out += Bzip2(std::string_view(content).substr(std::min(i * piece, content.size()), piece));
  return out;
}

// A fetch phase over entries in a fresh installation folder.
class Phase {
 public:
  explicit Phase(const std::vector<Listed>& entries) : run_(host_.MakeRun("http://127.0.0.1:1/")) {
    std::vector<units::File> files;
    for (const Listed& e : entries) {
      std::string compressed = Compressed(e.content, e.streams);
      files.push_back(*units::File::FromList(false, false, e.path,
                                             Md5Hex(e.listedContent.empty() ? e.content : e.listedContent),
                                             static_cast<int64_t>(compressed.size()), units::Timestamp{}));
      files.back().usize = e.usize;
      reply_ += compressed;
    }
    phase_ = std::make_unique<units::DecodePhase>(std::move(files), Folder().Path().string(), run_->Display(),
                                                  static_cast<int64_t>(reply_.size()));
    phase_->BeginReply();
  }

  // Feeds bytes in blocks of at most blockSize; false as soon as a block is refused.
  bool Feed(std::string_view bytes, size_t blockSize) {
    for (size_t at = 0; at < bytes.size(); at += blockSize) {
      std::string block(bytes.substr(at, blockSize));
      if (phase_->Write(block.data(), block.size()) != block.size()) return false;
    }
    return true;
  }

  const std::string& Reply() const { return reply_; }
  units::DecodePhase& Decode() { return *phase_; }
  engine_test::EngineHost& Host() { return host_; }
  const Installation& Folder() const { return installation_; }
  // The names in the installation folder that are staged files.
  std::vector<std::string> StagedNames() const {
    std::vector<std::string> names;
    for (const auto& item : fs::recursive_directory_iterator(Folder().Path())) {
      std::string name = item.path().filename().string();
      if (name.starts_with(units::kStagedFilePrefix)) names.push_back(name);
    }
    return names;
  }

 private:
  Installation installation_;
  engine_test::EngineHost host_;
  std::unique_ptr<units::TDownloaderThread> run_;
  std::unique_ptr<units::DecodePhase> phase_;
  std::string reply_;
};

const std::string kZeros(4 * 65536, '\0');  // decodes to exactly four full output buffers

class BlockSplit : public testing::TestWithParam<size_t> {};

TEST_P(BlockSplit, EveryFileOfTheSequenceIsWrittenAndChecked) {
  std::vector<Listed> entries = {{"one.bin", NoiseBytes(20'000, 7)}, {"sub\\zeros.bin", kZeros}, {"three.txt", "3"}};
  Phase phase(entries);
  fs::create_directories(phase.Folder().Path() / "sub");
  ASSERT_TRUE(phase.Feed(phase.Reply(), GetParam()));
  for (const Listed& e : entries) EXPECT_TRUE(ReadFile(phase.Folder().File(e.path)) == e.content) << e.path;
  EXPECT_EQ(phase.Decode().Cursor(), 3u);
  EXPECT_EQ(phase.Decode().Current(), nullptr);
  EXPECT_EQ(phase.Decode().Received(), static_cast<int64_t>(phase.Reply().size()));
  EXPECT_TRUE(phase.StagedNames().empty());
  EXPECT_TRUE(phase.Host().desktop.Boxes().empty());
  EXPECT_EQ(phase.Host().window.total_progress.Position(), static_cast<int64_t>(phase.Reply().size()));
  EXPECT_EQ(phase.Host().window.lblStatus.Caption(), "Downloading three.txt");
  EXPECT_EQ(phase.Host().window.lblStatus.Tag(), StatusTag(units::StatusTextId::Downloading, true));
}

// Whole reply in one block, single bytes, odd sizes, and libcurl's usual block size.
INSTANTIATE_TEST_SUITE_P(Splits, BlockSplit, testing::Values(size_t{1} << 30, 1, 7, 4096, 16384));

// Files of several streams, split anywhere (also inside the four bytes that open the next
// stream), decoded serially and on every core.
TEST_P(BlockSplit, FilesOfSeveralStreamsAreWrittenWhole) {
  const std::vector<Listed> entries = {{"three.bin", NoiseBytes(30'000, 3), "", -1, 3},
                                       {"one.txt", "a file of one stream"},
                                       {"two.bin", kZeros, "", -1, 2}};
  for (bool parallel : {false, true}) {
    SCOPED_TRACE(parallel ? "parallel" : "serial");
    Phase phase(entries);
    phase.Decode().BeginReply(parallel);
    ASSERT_TRUE(phase.Feed(phase.Reply(), GetParam()));
    ASSERT_TRUE(phase.Decode().EndReply());
    for (const Listed& e : entries) EXPECT_TRUE(ReadFile(phase.Folder().File(e.path)) == e.content) << e.path;
    EXPECT_TRUE(phase.Decode().DeliveredUpTo(3));
    EXPECT_TRUE(phase.Host().desktop.Boxes().empty());
    EXPECT_TRUE(phase.StagedNames().empty());
  }
}

TEST_P(BlockSplit, TextAfterAFileOfSeveralStreamsEndsItAndIsKept) {
  Phase phase({{"two.bin", NoiseBytes(20'000, 4), "", -1, 2}, {"b.txt", "second file"}});
  const size_t first = Compressed(NoiseBytes(20'000, 4), 2).size();
  const std::string reply = phase.Reply().substr(0, first) + "Missing b.txt.bz2";
  EXPECT_FALSE(phase.Feed(reply, GetParam()));
  EXPECT_EQ(ReadFile(phase.Folder().File("two.bin")), NoiseBytes(20'000, 4));
  EXPECT_TRUE(phase.Decode().ReplyWasNotBzip2());
  EXPECT_EQ(phase.Decode().Cursor(), 1u);
  // The reply's text from where b.txt's stream should have begun, to the block's end.
  const std::string text = phase.Decode().ServerText();
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(std::string("Missing b.txt.bz2").substr(0, text.size()), text);
  EXPECT_EQ(phase.Decode().Received(), static_cast<int64_t>(first));
  EXPECT_TRUE(phase.Host().desktop.Boxes().empty());
}

TEST(DecodePhase, StreamEndingWithTheBlockOpensTheNextEntryAtOnce) {
  Phase phase({{"a.txt", "first file"}, {"b.txt", "second file"}});
  size_t first = Bzip2("first file").size();
  ASSERT_TRUE(phase.Feed(phase.Reply().substr(0, first), first));
  EXPECT_EQ(ReadFile(phase.Folder().File("a.txt")), "first file");
  // Created beside its target, waiting for its stream; the target is not touched yet.
  EXPECT_EQ(phase.StagedNames().size(), 1u);
  EXPECT_FALSE(fs::exists(phase.Folder().File("b.txt")));
  EXPECT_EQ(phase.Decode().Cursor(), 1u);
  ASSERT_TRUE(phase.Feed(phase.Reply().substr(first), 1 << 20));
  EXPECT_EQ(ReadFile(phase.Folder().File("b.txt")), "second file");
  EXPECT_TRUE(phase.StagedNames().empty());
}

TEST(DecodePhase, TextInsteadOfAStreamKeepsTheTextAndTheEntryReady) {
  Phase phase({{"a.txt", "first file"}, {"b.txt", "second file"}});
  size_t first = Bzip2("first file").size();
  std::string reply = phase.Reply().substr(0, first) + "Missing b.txt.bz2";
  EXPECT_FALSE(phase.Feed(reply, 1 << 20));
  units::DecodePhase& decode = phase.Decode();
  EXPECT_TRUE(decode.ReplyWasNotBzip2());
  EXPECT_EQ(decode.ServerText(), "Missing b.txt.bz2");
  EXPECT_EQ(decode.Received(), static_cast<int64_t>(first));
  EXPECT_EQ(decode.Cursor(), 1u);
  EXPECT_TRUE(decode.DeliveredUpTo(1));
  // A new reply that starts with the entry's stream completes it.
  decode.BeginReply();
  ASSERT_TRUE(phase.Feed(phase.Reply().substr(first), 5));
  EXPECT_FALSE(decode.ReplyWasNotBzip2());
  EXPECT_EQ(ReadFile(phase.Folder().File("b.txt")), "second file");
  EXPECT_EQ(decode.Cursor(), 2u);
}

TEST(DecodePhase, ReplyStartingWithTextCountsNothing) {
  Phase phase(std::vector<Listed>{{"a.txt", "first file"}});
  EXPECT_FALSE(phase.Feed("<html>Not found</html>", 1 << 20));
  EXPECT_TRUE(phase.Decode().ReplyWasNotBzip2());
  EXPECT_EQ(phase.Decode().ServerText(), "<html>Not found</html>");
  EXPECT_EQ(phase.Decode().Received(), 0);
  EXPECT_FALSE(fs::exists(phase.Folder().File("a.txt")));
  EXPECT_TRUE(phase.Host().desktop.Boxes().empty());
}

TEST(DecodePhase, AFileNamedLikeTheRunningProgramIsAnOrdinaryEntry) {
  const std::string self = platform::ExecutablePath().filename().string();
  Phase phase({{self, "a game file"}, {"x.txt", "x"}});
  ASSERT_TRUE(phase.Feed(phase.Reply(), 3));
  EXPECT_EQ(ReadFile(phase.Folder().File(self)), "a game file");
  EXPECT_FALSE(fs::exists(phase.Folder().File(self + ".new")));
}

TEST(DecodePhase, RedirectedEntryGoesToItsOwnTarget) {
  Phase phase({{"launcher", "new build"}, {"x.txt", "x"}});
  phase.Decode().RedirectTarget(0, phase.Folder().Path() / "launcher.new");
  ASSERT_TRUE(phase.Feed(phase.Reply(), 1 << 20));
  EXPECT_EQ(ReadFile(phase.Folder().File("launcher.new")), "new build");
  EXPECT_FALSE(fs::exists(phase.Folder().File("launcher")));
}

TEST(DecodePhase, WrongDigestIsReportedAndLeavesTheInstalledFileAlone) {
  Phase phase({{"dir\\bad.txt", "actual", "listed"}, {"good.txt", "fine"}});
  WriteFile(phase.Folder().File("dir\\bad.txt"), "installed");
  ASSERT_TRUE(phase.Feed(phase.Reply(), 1 << 20));
  auto boxes = phase.Host().desktop.Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Hashes mismatch!");
  EXPECT_EQ(boxes[0].caption, "dir/bad.txt");
  EXPECT_EQ(boxes[0].icon, platform::MbIcon::Error);
  EXPECT_TRUE(phase.Decode().DigestMismatchSeen());
  EXPECT_EQ(ReadFile(phase.Folder().File("dir\\bad.txt")), "installed");
  EXPECT_EQ(ReadFile(phase.Folder().File("good.txt")), "fine");
  EXPECT_TRUE(phase.StagedNames().empty());
}

TEST(DecodePhase, DamagedStreamShowsTheDecompressorsCodeAndKeepsTheInstalledFile) {
  Phase phase({{"a.bin", NoiseBytes(5000, 9)}});
  WriteFile(phase.Folder().File("a.bin"), "installed");
  std::string reply = phase.Reply();
  reply[reply.size() / 2] ^= 0x55;
  EXPECT_FALSE(phase.Feed(reply, 1 << 20));
  auto boxes = phase.Host().desktop.Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "BZ_Error: -4");
  // The file and the error, never the compressed bytes.
  EXPECT_EQ(boxes[0].text, "a.bin: the compressed data is damaged");
  EXPECT_EQ(boxes[0].icon, platform::MbIcon::None);
  phase.Decode().Abort();
  EXPECT_EQ(ReadFile(phase.Folder().File("a.bin")), "installed");
  EXPECT_TRUE(phase.StagedNames().empty());
}

TEST(DecodePhase, AbortedTransferRemovesTheUnfinishedFileOnly) {
  const std::string big = NoiseBytes(300'000, 3);
  Phase phase({{"done.txt", "complete"}, {"big.bin", big}});
  WriteFile(phase.Folder().File("big.bin"), "installed");
  const size_t cut = Bzip2("complete").size() + Bzip2(big).size() / 2;
  ASSERT_TRUE(phase.Feed(phase.Reply().substr(0, cut), 4096));
  EXPECT_EQ(phase.StagedNames().size(), 1u);
  phase.Decode().Abort();
  EXPECT_EQ(ReadFile(phase.Folder().File("done.txt")), "complete");
  EXPECT_EQ(ReadFile(phase.Folder().File("big.bin")), "installed");
  EXPECT_TRUE(phase.StagedNames().empty());
}

TEST(DecodePhase, BytesAfterTheLastStreamAbortTheTransfer) {
  Phase phase(std::vector<Listed>{{"a.txt", "only"}});
  EXPECT_FALSE(phase.Feed(phase.Reply() + "trailing", 1 << 20));
  auto boxes = phase.Host().desktop.Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "BZ_Error: -2");
  EXPECT_EQ(ReadFile(phase.Folder().File("a.txt")), "only");
}

// A file that cannot be made is named with the system's reason; only a busy file would
// say "FILE IN USE!". The first entry's box has the error icon, a later one's none.
TEST(DecodePhase, EntryThatCannotBeCreatedIsNamedWithTheReason) {
  for (bool first : {true, false}) {
    SCOPED_TRACE(first);
    const std::vector<Listed> entries =
        first ? std::vector<Listed>{{"busy", "x"}} : std::vector<Listed>{{"a.txt", "a"}, {"busy", "x"}};
    Phase phase(entries);
    fs::create_directories(phase.Folder().Path() / "busy");
    EXPECT_FALSE(phase.Feed(phase.Reply(), 1 << 20));
    auto boxes = phase.Host().desktop.Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, phase.Folder().File("busy").string() + ": Is a directory");
    EXPECT_EQ(boxes[0].caption, std::to_string(EISDIR));
    EXPECT_EQ(boxes[0].icon, first ? platform::MbIcon::Error : platform::MbIcon::None);
    if (!first) {
      EXPECT_EQ(ReadFile(phase.Folder().File("a.txt")), "a");
    }
  }
}

TEST(DecodePhase, TargetThatCannotBeReplacedIsNamedWithTheErrno) {
  Phase phase(std::vector<Listed>{{"game.bin", "new"}, {"later.txt", "later"}});
  ASSERT_TRUE(phase.Feed(phase.Reply().substr(0, 4), 4));
  // Something takes the target's place while its new content arrives: a folder that
  // holds a file, which no rename may replace.
  WriteFile(phase.Folder().Path() / "game.bin" / "inside.txt", "kept");
  EXPECT_FALSE(phase.Feed(phase.Reply().substr(4), 1 << 20));
  auto boxes = phase.Host().desktop.Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, phase.Folder().File("game.bin").string() + ": " + std::strerror(EISDIR));
  EXPECT_EQ(boxes[0].caption, std::to_string(EISDIR));
  EXPECT_EQ(ReadFile(phase.Folder().Path() / "game.bin" / "inside.txt"), "kept");
  EXPECT_FALSE(fs::exists(phase.Folder().File("later.txt")));
  EXPECT_TRUE(phase.StagedNames().empty());
}

TEST(DecodePhase, DecodedDataThatCannotBeWrittenIsReportedAndNothingIsReplaced) {
  Phase phase(std::vector<Listed>{{"full.bin", NoiseBytes(10'000, 5)}});
  WriteFile(phase.Folder().File("full.bin"), "installed");
  // A file size limit makes every write past 100 bytes fail, as a full disk would.
  struct rlimit previous {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
  auto handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = previous;
  limited.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  const bool fed = phase.Feed(phase.Reply(), 1 << 20);
  ::setrlimit(RLIMIT_FSIZE, &previous);
  std::signal(SIGXFSZ, handler);
  EXPECT_FALSE(fed);
  auto boxes = phase.Host().desktop.Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, phase.Folder().File("full.bin").string() + ": " + std::strerror(EFBIG) +
                               "\nn = 0, sizeof(buffer) - strm.avail_out = 10000");
  EXPECT_EQ(boxes[0].caption, std::to_string(EFBIG));
  EXPECT_EQ(boxes[0].icon, platform::MbIcon::Error);
  EXPECT_EQ(ReadFile(phase.Folder().File("full.bin")), "installed");
  EXPECT_TRUE(phase.StagedNames().empty());
}

TEST(DecodePhase, SymbolicLinkEntryIsReplacedNotWrittenThrough) {
  test_support::TempDir outside;
  WriteFile(outside.Path() / "private.txt", "private");
  Phase phase(std::vector<Listed>{{"link.txt", "listed content"}});
  fs::create_symlink(outside.Path() / "private.txt", phase.Folder().File("link.txt"));
  ASSERT_TRUE(phase.Feed(phase.Reply(), 1 << 20));
  EXPECT_EQ(ReadFile(outside.Path() / "private.txt"), "private");
  EXPECT_FALSE(fs::is_symlink(phase.Folder().File("link.txt")));
  EXPECT_EQ(ReadFile(phase.Folder().File("link.txt")), "listed content");
}

TEST(DecodePhase, InstalledFileKeepsItsPermissions) {
  Phase phase(std::vector<Listed>{{"game.bin", "new build"}});
  WriteFile(phase.Folder().File("game.bin"), "old build");
  fs::permissions(phase.Folder().File("game.bin"), fs::perms::owner_all);
  ASSERT_TRUE(phase.Feed(phase.Reply(), 1 << 20));
  EXPECT_EQ(ReadFile(phase.Folder().File("game.bin")), "new build");
  EXPECT_EQ(fs::status(phase.Folder().File("game.bin")).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(DecodePhase, ReaderOfTheOldFileKeepsReadingTheOldBytes) {
  Phase phase(std::vector<Listed>{{"data.pak", std::string(100'000, 'n')}});
  WriteFile(phase.Folder().File("data.pak"), std::string(100'000, 'o'));
  std::ifstream reader(phase.Folder().File("data.pak"), std::ios::binary);
  char first[10];
  reader.read(first, sizeof first);
  ASSERT_TRUE(phase.Feed(phase.Reply(), 1 << 20));
  std::string rest((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rest, std::string(100'000 - 10, 'o'));
  EXPECT_EQ(ReadFile(phase.Folder().File("data.pak")), std::string(100'000, 'n'));
}

// A decompression bomb: a small stream that expands far past the file's listed size is
// stopped there, whatever its digest says.
TEST(DecodePhase, FileDecodingPastItsListedSizeIsStopped) {
  const std::string bomb(8 << 20, 'z');
  Phase phase(std::vector<Listed>{{"bomb.bin", bomb, "", 1000}});
  WriteFile(phase.Folder().File("bomb.bin"), "installed");
  EXPECT_FALSE(phase.Feed(phase.Reply(), 1 << 20));
  auto boxes = phase.Host().desktop.Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "bomb.bin");
  EXPECT_EQ(boxes[0].text, "File larger than listed (1000 bytes)!");
  EXPECT_EQ(ReadFile(phase.Folder().File("bomb.bin")), "installed");
  EXPECT_TRUE(phase.StagedNames().empty());
}

TEST(DecodePhase, FileOfExactlyItsListedSizeArrives) {
  Phase phase(std::vector<Listed>{{"exact.bin", std::string(70'000, 'e'), "", 70'000}, {"empty", "", "", 0}});
  ASSERT_TRUE(phase.Feed(phase.Reply(), 1 << 20));
  EXPECT_EQ(ReadFile(phase.Folder().File("exact.bin")), std::string(70'000, 'e'));
  EXPECT_EQ(ReadFile(phase.Folder().File("empty")), "");
}

TEST(DecodePhase, PathLeavingTheInstallationIsNeverCreated) {
  Phase phase(std::vector<Listed>{{"..\\escaped.txt", "x"}});
  fs::path parent = phase.Folder().Path().parent_path();
  EXPECT_FALSE(phase.Feed(phase.Reply(), 1 << 20));
  EXPECT_FALSE(fs::exists(parent / "escaped.txt"));
  ASSERT_EQ(phase.Host().desktop.Boxes().size(), 1u);
}

TEST(DecodePhase, SpeedTextChangesAtMostOncePerSecond) {
  Phase phase({{"a.bin", NoiseBytes(50'000, 4)}});
  std::vector<std::string> speeds;
  phase.Host().window.speedStatus.onCaption = [&](const std::string& c) { speeds.push_back(c); };
  units::SpeedMeter& speed = phase.Decode().Speed();
  std::string_view reply = phase.Reply();
  ASSERT_TRUE(phase.Feed(reply.substr(0, 1000), 1000));
  ASSERT_EQ(speeds, std::vector<std::string>{""});  // opening the entry clears it
  speed.lastTick = platform::QueryPerformanceCounter() - 2 * speed.frequency;
  ASSERT_TRUE(phase.Feed(reply.substr(1000, 1000), 1000));
  ASSERT_EQ(speeds.size(), 2u);
  EXPECT_TRUE(speeds[1].ends_with(" B/s")) << speeds[1];
  // Less than a second after that update: no new speed.
  speed.lastTick = platform::QueryPerformanceCounter() + 10 * speed.frequency;
  ASSERT_TRUE(phase.Feed(reply.substr(2000), 1000));
  EXPECT_EQ(speeds.size(), 2u);
}

TEST(CompressText, IsOneCompleteBzip2StreamOfTheText) {
  std::string names;
  for (int i = 0; i < 3000; ++i) names += "data\\maps\\tile_" + std::to_string(i) + ".bin.bz2*";
  for (const std::string& text : {std::string(), std::string("a.bz2"), names}) {
    std::string packed = units::CompressText(text);
    EXPECT_EQ(packed.compare(0, 4, "BZh9"), 0);
    EXPECT_EQ(Bunzip2(packed, text.size()), text);
  }
}

// A reply decoded on every core ends exactly as the serial loop ends it: the same files,
// messages, counts and reply text, whatever the pieces it arrives in.
struct Ending {
  bool ok = false;  // every piece taken and the reply complete
  int64_t received = 0;
  bool notBzip2 = false;
  std::string serverText;
  size_t cursor = 0;
  bool delivered = false;
  bool mismatch = false;
  std::vector<std::string> boxes;
  std::vector<std::optional<std::string>> files;
  size_t staged = 0;

  bool operator==(const Ending&) const = default;
};

void PrintTo(const Ending& e, std::ostream* os) {
  *os << "ok " << e.ok << ", received " << e.received << ", not bzip2 " << e.notBzip2 << " '" << e.serverText
      << "', cursor " << e.cursor << ", delivered " << e.delivered << ", mismatch " << e.mismatch << ", staged "
      << e.staged << ", boxes:";
  for (const std::string& box : e.boxes) *os << " [" << box.substr(0, 60) << "]";
  *os << ", files:";
  for (const auto& file : e.files) *os << " " << (file ? std::to_string(file->size()) : "none");
}

Ending EndOf(const std::vector<Listed>& entries, const std::function<std::string(const std::string&)>& reply,
             size_t blockSize, bool parallel) {
  Phase phase(entries);
  if (parallel) phase.Decode().BeginReply(/*parallel=*/true);
  bool fed = phase.Feed(reply(phase.Reply()), blockSize);
  bool ended = phase.Decode().EndReply();
  Ending e;
  e.ok = fed && ended;
  e.received = phase.Decode().Received();
  e.notBzip2 = phase.Decode().ReplyWasNotBzip2();
  e.serverText = phase.Decode().ServerText();
  e.cursor = phase.Decode().Cursor();
  e.delivered = phase.Decode().DeliveredUpTo(e.cursor);
  e.mismatch = phase.Decode().DigestMismatchSeen();
  if (!e.ok) phase.Decode().Abort();
  for (const auto& box : phase.Host().desktop.Boxes()) e.boxes.push_back(box.caption + " | " + box.text);
  for (const Listed& entry : entries) e.files.push_back(ReadFile(phase.Folder().File(entry.path)));
  e.staged = phase.StagedNames().size();
  return e;
}

TEST(DecodePhase, RepliesDecodedOnEveryCoreEndAsSerially) {
  const std::vector<Listed> entries = {{"big.bin", NoiseBytes(150'000, 3) + std::string(300'000, 'x')},
                                       {"mid.txt", std::string(70'000, 'm'), "other"},
                                       {"empty.txt", ""}};
  auto same = [](const std::string& r) { return r; };
  auto corrupt_at = [](double share) {
    return [share](const std::string& r) {
      std::string out = r;
      out[static_cast<size_t>(static_cast<double>(out.size()) * share)] ^= 0x21;
      return out;
    };
  };
  auto cut_at = [](double share) {
    return [share](const std::string& r) { return r.substr(0, static_cast<size_t>(static_cast<double>(r.size()) * share)); };
  };
  size_t first = Bzip2(entries[0].content).size();
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> reply;
  } cases[] = {
      {"complete", same},
      {"text instead of the first stream", [](const std::string&) { return std::string("Missing big.bin.bz2"); }},
      {"text instead of the second stream",
       [first](const std::string& r) { return r.substr(0, first) + "Missing mid.txt.bz2"; }},
      {"corrupt early", corrupt_at(0.1)},
      {"corrupt late in the first stream", corrupt_at(0.35)},
      {"corrupt in the second stream", corrupt_at(0.9)},
      {"cut inside a stream", cut_at(0.5)},
      {"cut between streams", [first](const std::string& r) { return r.substr(0, first); }},
      {"bytes after the last stream", [](const std::string& r) { return r + "trailing"; }},
  };
  for (const Case& c : cases) {
    for (size_t block : {size_t{1} << 30, size_t{16384}, size_t{977}}) {
      SCOPED_TRACE(std::string(c.name) + ", blocks of " + std::to_string(block));
      Ending serial = EndOf(entries, c.reply, block, false);
      Ending parallel = EndOf(entries, c.reply, block, true);
      EXPECT_EQ(parallel, serial);
    }
  }
}

// A first attempt at the phase's only entry, a large file staged resumably: `share` of
// its reply arrives in pieces of `piece` bytes, then the transfer breaks off. Gives the
// last checkpoint (nothing when no block was complete); the staged bytes stay.
std::optional<units::ResumePoint> BreakOffFirstAttempt(Phase& phase, double share, size_t piece) {
  units::DecodePhase& decode = phase.Decode();
  const fs::path target = decode.TargetOf(0);
  auto fresh = units::StagedFile::OpenResumable(target, units::ResumePaths::For(target).data, /*fresh=*/true);
  if (!fresh.ok()) return std::nullopt;
  if (decode.AdoptEntry(std::move(*fresh), std::nullopt) != units::DecodePhase::Adoption::Ready) return std::nullopt;
  decode.BeginReply(/*parallel=*/true);
  const std::string_view reply = phase.Reply();
  if (!phase.Feed(reply.substr(0, static_cast<size_t>(static_cast<double>(reply.size()) * share)), piece)) {
    return std::nullopt;
  }
  decode.EndReply(/*complete=*/false);
  std::optional<units::ResumePoint> from = decode.Checkpoint();
  decode.Abort();
  return from;
}

// A large file continued from its last complete block: its digests go on from the
// checkpoint's saved states, and the kept bytes are read back against them while the
// rest arrives. A stop request while they are read ends the reading; nothing is placed
// or shown, and the staged bytes and the checkpoint stay for the next run. Without it
// the continued file is checked and placed.
TEST(DecodePhase, ContinuedFileIsCheckedByItsBytesOnDiskUnlessTheRunStops) {
  const std::string content = NoiseBytes(3'000'000, 4);  // four blocks at level 9
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stop requested" : "no stop");
    Phase phase({{"big.bin", content}});
    units::DecodePhase& decode = phase.Decode();
    const fs::path target = decode.TargetOf(0);
    const units::ResumePaths pair = units::ResumePaths::For(target);
    const std::optional<units::ResumePoint> from = BreakOffFirstAttempt(phase, 0.9, 65536);
    ASSERT_TRUE(from.has_value());

    auto kept = units::StagedFile::OpenResumable(target, pair.data, /*fresh=*/false);
    ASSERT_TRUE(kept.ok());
    ASSERT_EQ(decode.AdoptEntry(std::move(*kept), from, [stop] { return stop; }), units::DecodePhase::Adoption::Ready);
    decode.BeginResumedReply(*from);
    const bool fed = phase.Feed(std::string_view(phase.Reply()).substr(from->nextBit / 8), 65536);
    const bool ended = fed && decode.EndReply(/*complete=*/true);
    EXPECT_TRUE(phase.Host().desktop.Boxes().empty());
    EXPECT_FALSE(decode.ResumeFailed());
    EXPECT_EQ(decode.Stopped(), stop);
    if (stop) {
      EXPECT_FALSE(ended);
      EXPECT_FALSE(fs::exists(target));
      // The blocks that arrived meanwhile moved the checkpoint on; the file holds them.
      const std::optional<units::ResumePoint> now = decode.Checkpoint();
      ASSERT_TRUE(now.has_value());
      EXPECT_GE(now->nextBit, from->nextBit);
      ASSERT_TRUE(fs::exists(pair.data));
      EXPECT_GE(fs::file_size(pair.data), static_cast<uintmax_t>(now->written));
    } else {
      EXPECT_TRUE(ended);
      EXPECT_TRUE(decode.DeliveredUpTo(1));
      EXPECT_EQ(ReadFile(target), content);
      EXPECT_FALSE(fs::exists(pair.data));
    }
  }
}

// Every checkpoint, before and after a resumed reply, carries the digest states of
// exactly the decoded bytes before it: restored and finished, they give the digests of
// the file's first `written` bytes; its marks are SHA-256 states of earlier bytes, in
// order, and checkpoints far enough into the file have some.
TEST(DecodePhase, CheckpointsCarryTheDigestsOfExactlyTheBytesBeforeThem) {
  const std::string content = NoiseBytes(10'000'000, 5);  // twelve blocks at level 9
  Phase phase({{"big.bin", content}});
  units::DecodePhase& decode = phase.Decode();
  std::vector<units::ResumePoint> seen;
  decode.OnCheckpoint([&seen](const units::ResumePoint& point) { seen.push_back(point); });
  const fs::path target = decode.TargetOf(0);
  const units::ResumePaths pair = units::ResumePaths::For(target);
  // Pieces that end inside blocks: the decoded bytes arrive in many writes per block.
  const std::optional<units::ResumePoint> from = BreakOffFirstAttempt(phase, 0.6, 4099);
  ASSERT_TRUE(from.has_value());
  const size_t beforeResume = seen.size();

  auto kept = units::StagedFile::OpenResumable(target, pair.data, /*fresh=*/false);
  ASSERT_TRUE(kept.ok());
  ASSERT_EQ(decode.AdoptEntry(std::move(*kept), from), units::DecodePhase::Adoption::Ready);
  decode.BeginResumedReply(*from);
  ASSERT_TRUE(phase.Feed(std::string_view(phase.Reply()).substr(from->nextBit / 8), 4099));
  ASSERT_TRUE(decode.EndReply(/*complete=*/true));
  EXPECT_EQ(ReadFile(target), content);

  ASSERT_GE(beforeResume, 1u);
  ASSERT_GT(seen.size(), beforeResume + 1) << "checkpoints after the resumed block";
  for (const units::ResumePoint& point : seen) {
    SCOPED_TRACE("checkpoint after " + std::to_string(point.written) + " bytes");
    ASSERT_GT(point.written, 0);
    const std::string_view before = std::string_view(content).substr(0, static_cast<size_t>(point.written));
    std::optional<platform::Md5> md5 = platform::Md5::Restore(point.md5State);
    std::optional<platform::Sha256> sha256 = platform::Sha256::Restore(point.sha256State);
    ASSERT_TRUE(md5 && sha256);
    EXPECT_EQ(md5->Final(), Md5(before));
    EXPECT_EQ(sha256->Final(), platform::Sha256Of(before));
    uint64_t marked = 0;
    for (const platform::Sha256State& mark : point.sha256Marks) {
      std::optional<platform::Sha256> state = platform::Sha256::Restore(mark);
      ASSERT_TRUE(state);
      ASSERT_GT(state->BytesTaken(), marked);
      ASSERT_LT(state->BytesTaken(), static_cast<uint64_t>(point.written));
      marked = state->BytesTaken();
      EXPECT_EQ(state->Final(), platform::Sha256Of(std::string_view(content).substr(0, marked)));
    }
  }
  EXPECT_FALSE(seen.back().sha256Marks.empty()) << "no marks " << seen.back().written << " bytes into the file";
}

}  // namespace
}  // namespace test_support
