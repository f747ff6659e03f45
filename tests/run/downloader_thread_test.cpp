// Whole update runs against a local server, in a temporary installation folder: what the
// window sees, which failures end the run how, and when data.dat is written; and the two
// list operations of the run, large files first and the newest timestamp.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Units/DownloaderThread.h"
#include "Units/install/StateCache.h"
#include "platform/Text.h"
#include "tests/support/EngineHost.h"
#include "tests/support/TestServer.h"
#include "tests/support/StatusTag.h"

namespace units {
namespace {

using test_support::StatusTag;

namespace fs = std::filesystem;
using test_support::Bzip2;
using test_support::HexBytes;
using test_support::Md5Hex;
using test_support::TempDir;
using test_support::TestServer;

File Sized(int64_t size, uint64_t timestampBits = 0) {
  File f;
  f.path = "f" + std::to_string(size);
  f.size = size;
  f.timestamp.bits = timestampBits;
  return f;
}

std::vector<int64_t> Sizes(const std::vector<File>& files) {
  std::vector<int64_t> out;
  for (const File& f : files) out.push_back(f.size);
  return out;
}

TEST(OrderLargeFilesFirstTest, MovesLargeEntriesForwardAndKeepsTheEndMarkerLast) {
  struct Case {
    std::vector<int64_t> sizes, expected;
  } cases[] = {
      {{5'000'000, 10'000'000, 1'000'000, 20'000'000, 0}, {10'000'000, 20'000'000, 1'000'000, 5'000'000, 0}},
      // Exactly the threshold is not large.
      {{9'437'184, 9'437'185, 0}, {9'437'185, 9'437'184, 0}},
      {{20'000'000, 30'000'000, 1, 0}, {20'000'000, 30'000'000, 1, 0}},
      {{1, 2, 3, 0}, {1, 2, 3, 0}},
      {{1, 10'000'000, 2, 11'000'000, 3, 12'000'000, 0},
       {10'000'000, 11'000'000, 12'000'000, 1, 3, 2, 0}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    std::vector<File> files;
    for (int64_t size : c.sizes) files.push_back(size == 0 ? File() : Sized(size));
    OrderLargeFilesFirst(files);
    EXPECT_EQ(Sizes(files), c.expected);
    if (!files.empty()) {
      EXPECT_TRUE(files.back().path.empty());
    }
  }
}

TEST(NewestTimestampTest, ComparesBitPatternsAsBinary64) {
  constexpr uint64_t kNegative = 0x8000000000000005;  // a negative number
  constexpr uint64_t kNaN = 0x7FF8000000000000;
  constexpr uint64_t kHuge = 0x7FEFFFFFFFFFFFFF;  // the largest finite binary64
  struct Case {
    std::vector<uint64_t> stamps;  // the end marker (0) is added last
    uint64_t newest;
  } cases[] = {
      {{1, 2}, 2},  // subnormal numbers still order as their patterns
      {{2, 1}, 2},
      {{0x5F5E1000, kHuge, 0x5F5E1001}, kHuge},
      // Negative patterns sort below the end marker's +0.0.
      {{kNegative}, 0},
      {{kNegative, 3}, 3},
      // A NaN pattern is never greater than anything.
      {{5, kNaN, 4}, 5},
  };
  for (const Case& c : cases) {
    std::vector<File> files;
    for (uint64_t bits : c.stamps) files.push_back(Sized(1, bits));
    files.emplace_back();
    std::optional<Timestamp> newest = NewestTimestamp(files);
    ASSERT_TRUE(newest.has_value());
    EXPECT_EQ(newest->bits, c.newest);
  }
  EXPECT_FALSE(NewestTimestamp({}).has_value());
}

struct ServedFile {
  std::string path;     // as listed, backslashes
  std::string content;  // decompressed
  std::string timestamp;
};

std::string ListOf(const std::vector<ServedFile>& files) {
  std::string xml = "<files>\n";
  for (const ServedFile& f : files) {
    xml += "  <normal path=\"" + f.path + "\" size=\"" + std::to_string(Bzip2(f.content).size()) + "\" hash=\"" +
           Md5Hex(f.content) + "\"";
    if (!f.timestamp.empty()) xml += " timestamp=\"" + f.timestamp + "\"";
    xml += "/>\n";
  }
  return xml + "</files>\n";
}

// files.xml and the batch endpoint's reply: every file's stream, in list order.
std::string Script(const std::string& list, const std::vector<ServedFile>& files) {
  std::string streams;
  for (const ServedFile& f : files) streams += Bzip2(f.content);
  return R"({"routes": {"/files.xml": {"body_hex": ")" + HexBytes(list) + R"("}, )" +
         R"("POST /download.php": {"body_hex": ")" + HexBytes(streams) + R"("}}})";
}

uint64_t StoredBits(const TempDir& dir, const std::string& relative) {
  return ReadStoredTimestamp((dir.Path() / relative).string())->bits;
}

// A run in a fresh installation folder.
class RunTest : public ::testing::Test {
 protected:
  RunTest() {
    host.installDir = install.Path().string();
    host.window.lblStatus.onCaption = [this](const std::string& caption) {
      host.statusCaptions.push_back(caption);
      statusTags.push_back(host.window.lblStatus.Tag());
    };
  }

  void Run(const TestServer& server, const std::string& gamePath = "system\\game.bin", bool fullCheck = false) {
    auto run = host.MakeRun(server.Url("/"), fullCheck, gamePath);
    host.RunToEnd(*run);
    outcome = run->Outcome();
  }

  std::vector<std::string> Boxes() const {
    std::vector<std::string> out;
    for (const auto& b : host.desktop.Boxes()) out.push_back(b.caption + " | " + b.text);
    return out;
  }

  // The end steps: both buttons back, both bars full after a run that succeeded and
  // empty after one that failed, no transfer labels.
  bool EndStepsRan(bool succeeded = true) const {
    const auto& w = host.window;
    const int64_t position = succeeded ? 1 : 0;
    return w.StartBtn.Enabled() && w.FullCheckBtn.Enabled() && w.total_progress.Position() == position &&
           w.total_progress.Max() == 1 && w.file_progress.Position() == position && w.file_progress.Max() == 1 &&
           !w.downloadStatus.Visible() && !w.speedStatus.Visible();
  }

  TempDir install;
  engine_test::EngineHost host;
  std::vector<int> statusTags;
  RunOutcome outcome = RunOutcome::Running;
};

TEST_F(RunTest, FetchesMissingFilesAndRecordsTheNewestTimestamp) {
  std::vector<ServedFile> files = {
      {"a.txt", "first file\n", "5F5E1000"},
      {"Maps\\b.map", std::string(5000, 'b'), "5F5E1001"},
  };
  TestServer server({.root = {}, .scriptJson = Script(ListOf(files), files)});
  Run(server);

  EXPECT_EQ(Boxes(), std::vector<std::string>{});
  EXPECT_TRUE(host.desktop.Errors().empty());
  EXPECT_FALSE(host.desktop.Closed());
  EXPECT_EQ(install.Read("a.txt"), files[0].content);
  EXPECT_EQ(install.Read("Maps/b.map"), files[1].content);
  EXPECT_EQ(host.window.lblStatus.Caption(), "Download complete, You may start the game");
  EXPECT_EQ(host.window.lblStatus.Tag(), StatusTag(StatusTextId::DownloadComplete));
  EXPECT_TRUE(EndStepsRan());
  EXPECT_EQ(outcome, RunOutcome::Complete);

  // data.dat beside the game executable: exactly the 8 bytes of the newest pattern.
  EXPECT_EQ(install.Read("system/data.dat").size(), 8u);
  EXPECT_EQ(StoredBits(install, "system/data.dat"), 0x5F5E1001u);
  EXPECT_EQ(host.stored.bits, 0x5F5E1001u);
  EXPECT_FALSE(fs::exists(install.Path() / "system/data.dat.tmp"));

  // The list status first (Tag 8), then each file's status with the path (Tag -4).
  ASSERT_GE(host.statusCaptions.size(), 1u);
  EXPECT_EQ(host.statusCaptions.front(), "Downloading updates list");
  EXPECT_EQ(statusTags.front(), 8);
  bool sawFile = false;
  for (size_t i = 0; i < host.statusCaptions.size(); ++i) {
    if (host.statusCaptions[i] == "Downloading Maps/b.map") {
      sawFile = true;
      EXPECT_EQ(statusTags[i], -4);
    }
  }
  EXPECT_TRUE(sawFile);
}

// Timestamps are compared as binary64 numbers, whatever their patterns look like.
TEST_F(RunTest, DataDatIsWrittenOnlyForANewerTimestamp) {
  struct Case {
    const char* name;
    uint64_t stored;
    std::vector<std::string> stamps;
    std::optional<uint64_t> written;  // nothing: data.dat stays absent
  } cases[] = {
      {"newer", 0, {"1", "2"}, 2},
      // A stored value later than every listed time is not trusted: the run checks every
      // file and records the list's newest.
      {"older than stored", 0x5F5E2000, {"5F5E1000"}, 0x5F5E1000},
      {"equal to stored", 0x5F5E1000, {"5F5E1000"}, std::nullopt},
      // Negative numbers lose against the end marker's +0.0, which is not above 0.0.
      {"negative", 0, {"8000000000000005"}, std::nullopt},
      {"no timestamps", 0, {""}, std::nullopt},
      // A negative stored value counts as none (+0.0), which the end marker's +0.0 is not above.
      {"stored negative", 0x8000000000000005, {"8000000000000001"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    engine_test::EngineHost local;
    local.installDir = dir.Path().string();
    local.stored.bits = c.stored;
    std::vector<ServedFile> files;
    for (size_t i = 0; i < c.stamps.size(); ++i) {
      files.push_back({"file" + std::to_string(i), "content " + std::to_string(i), c.stamps[i]});
    }
    TestServer server({.root = {}, .scriptJson = Script(ListOf(files), files)});
    auto run = local.MakeRun(server.Url("/"), true, "game.bin");
    local.RunToEnd(*run);

    EXPECT_EQ(local.window.lblStatus.Caption(), "Download complete, You may start the game");
    if (c.written) {
      EXPECT_EQ(StoredBits(dir, "data.dat"), *c.written);
      EXPECT_EQ(local.stored.bits, *c.written);
    } else {
      EXPECT_FALSE(fs::exists(dir.Path() / "data.dat"));
      EXPECT_EQ(local.stored.bits, c.stored);
    }
  }
}

TEST_F(RunTest, NothingToFetchLeavesDataDatAlone) {
  std::vector<ServedFile> files = {{"a.txt", "same", "5F5E1000"}};
  install.Write("a.txt", "same");
  TestServer server({.root = {}, .scriptJson = Script(ListOf(files), files)});
  Run(server);

  EXPECT_EQ(host.window.lblStatus.Caption(), "All files are up to date, You may start the game");
  EXPECT_EQ(host.window.lblStatus.Tag(), StatusTag(StatusTextId::UpToDate));
  EXPECT_TRUE(EndStepsRan());
  EXPECT_EQ(outcome, RunOutcome::UpToDate);
  EXPECT_FALSE(fs::exists(install.Path() / "system/data.dat"));
  EXPECT_EQ(host.stored.bits, 0u);
  for (const auto& r : server.Requests()) EXPECT_NE(r.path, "/download.php");
}

// Failures that the server's answers can cause, with what the window is left showing.
TEST_F(RunTest, FailuresFromTheServerEndTheRunAsIntended) {
  const std::string hash(32, 'a');
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> boxes;
    std::vector<std::string> errors;
    bool endSteps;
    bool closed;
  } cases[] = {
      {"malformed timestamp",
       R"({"routes": {"/files.xml": {"body": "<f><normal path='a' hash=')" + hash +
           R"(' timestamp='0x10'/></f>"}}})",
       {},
       {"'0x0x10' is not a valid integer value"},
       false,
       false},
      {"launcher with a malformed digest",
       R"({"routes": {"/files.xml": {"body": "<f><self path='launcher' hash='abc'/></f>"}}})",
       {},
       {"Invalid hash: abc"},
       false,
       false},
      {"path leaving the folder",
       R"({"routes": {"/files.xml": {"body": "<f><normal path='..\\outside.txt' size='5' hash=')" + hash +
           R"('/></f>"}}})",
       {"Error in XML file! | Invalid path: \"..\\outside.txt\""},
       {},
       true,
       false},
      {"list is not XML", R"({"routes": {"/files.xml": {"body": "Not found"}}})",
       {"Error in XML file! | No document element found"},
       {},
       true,
       false},
      // A reply that says it failed is no list, whatever its body.
      {"list request refused", R"({"routes": {"/files.xml": {"status": 503, "body": "<files/>"}}})",
       {"Unable to download... | files.xml: HTTP status 503"},
       {},
       true,
       false},
      // The batch endpoint answers with something that is not compressed data: the fetch
      // fails, and the close action ends the launcher.
      {"fetch fails",
       R"({"routes": {"/files.xml": {"body": "<f><normal path='a.txt' size='5' hash=')" + hash +
           R"('/></f>"}, "POST /download.php": {"status": 500, "body": "broken"}}})",
       // An error status is named, and a request that would fail the same way is not sent again.
       {"Unable to download... | The server answered with HTTP status 500.\nbroken"},
       {},
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_test::EngineHost local;
    local.installDir = install.Path().string();
    TestServer server({.root = {}, .scriptJson = c.script});
    auto run = local.MakeRun(server.Url("/"), false, "system\\game.bin");
    local.RunToEnd(*run);

    std::vector<std::string> boxes;
    for (const auto& b : local.desktop.Boxes()) boxes.push_back(b.caption + " | " + b.text);
    EXPECT_EQ(boxes, c.boxes);
    EXPECT_EQ(local.desktop.Errors(), c.errors);
    EXPECT_EQ(local.window.StartBtn.Enabled(), c.endSteps);
    EXPECT_EQ(local.window.FullCheckBtn.Enabled(), c.endSteps);
    EXPECT_EQ(local.desktop.Closed(), c.closed);
    EXPECT_EQ(run->Outcome(), RunOutcome::Failed);
    EXPECT_FALSE(fs::exists(install.Path() / "system/data.dat"));
    EXPECT_FALSE(fs::exists(install.Path().parent_path() / "outside.txt"));
  }
}

TEST(CheckAddressTest, OnlyAnAddressEndingWithASlashPasses) {
  struct Case {
    const char* address;
    bool ok;
  } cases[] = {{"http://host/game/", true}, {"/", true}, {"http://host/game", false}, {"", false}};
  for (const Case& c : cases) {
    RunStatus checked = CheckAddress(c.address);
    ASSERT_EQ(checked.ok(), c.ok) << c.address;
    if (c.ok) continue;
    ASSERT_TRUE(checked.error().notice);
    EXPECT_EQ(checked.error().notice->caption, "Error");
    EXPECT_EQ(checked.error().notice->text, "Address is not ending with \"/\"! (Did you use Stampwright?)");
    EXPECT_EQ(checked.error().notice->icon, platform::MbIcon::Error);
  }
}

// The program's entry refuses such an address; a run handed one all the same asks no
// server anything (a transfer to this address would fail with a box of its own) and ends.
TEST_F(RunTest, ARunHandedAnAddressWithoutTheSlashEndsBeforeAnyTransfer) {
  auto run = host.MakeRun("http://127.0.0.1:1/game", false, "game.bin");
  host.RunToEnd(*run);
  EXPECT_EQ(Boxes(), std::vector<std::string>{"Error | Address is not ending with \"/\"! (Did you use Stampwright?)"});
  EXPECT_TRUE(host.desktop.Errors().empty());
  EXPECT_FALSE(host.desktop.Closed());
  EXPECT_TRUE(EndStepsRan(/*succeeded=*/false));
  EXPECT_EQ(run->Outcome(), RunOutcome::Failed);
}

TEST_F(RunTest, DataDatThatCannotBeWrittenEndsTheRunWithTheFileError) {
  std::vector<ServedFile> files = {{"a.txt", "new", "10"}};
  fs::create_directories(install.Path() / "data.dat");  // in the way of the rename
  TestServer server({.root = {}, .scriptJson = Script(ListOf(files), files)});
  Run(server, "game.bin");

  ASSERT_EQ(host.desktop.Errors().size(), 1u);
  EXPECT_TRUE(host.desktop.Errors()[0].starts_with("Cannot create file")) << host.desktop.Errors()[0];
  EXPECT_EQ(host.stored.bits, 0u);
  EXPECT_FALSE(host.window.StartBtn.Enabled());
  EXPECT_EQ(outcome, RunOutcome::Failed);
  EXPECT_EQ(install.Read("a.txt"), "new");
}

TEST_F(RunTest, WithoutATaskbarTheRunBehavesTheSame) {
  host.withTaskbar = false;
  std::vector<ServedFile> files = {{"a.txt", "x", "1"}};
  TestServer server({.root = {}, .scriptJson = Script(ListOf(files), files)});
  Run(server);
  EXPECT_TRUE(host.taskbar->calls.empty());
  EXPECT_EQ(host.window.lblStatus.Caption(), "Download complete, You may start the game");
  EXPECT_TRUE(EndStepsRan());
  EXPECT_EQ(StoredBits(install, "system/data.dat"), 1u);
}

}  // namespace
}  // namespace units
