// Several download.php batches in flight at once, against the local test server. The
// server's "together" replies wait until that many requests are answered at once, so a
// run that sent one batch after another fails these tests instead of passing them slowly.
// Every shape must end with every file right and nothing staged; a failure in one batch
// ends the run as it would alone, with one box; a stopped or killed run leaves nothing that
// passes for current, and the next run completes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "Units/DownloaderThread.h"
#include "Units/fetch/BatchFetch.h"
#include "Units/fetch/Fetch.h"
#include "Units/fetch/StagedFile.h"
#include "Units/list/ListPath.h"
#include "platform/Thread.h"
#include "tests/support/UpdateFixture.h"

extern char** environ;

namespace test_support {
namespace {

constexpr const char* kComplete = "Download complete, You may start the game";
constexpr const char* kCouldNotUpdate = "Could not update files";
constexpr const char* kCaseHint = "Path is case-sensitive - try to correct it.";
constexpr const char* kDownloading = "Downloading ";
constexpr const char* kDownloadingList = "Downloading updates list";
// Listed sizes that put three entries in a batch: the third passes the limit.
constexpr int64_t kThirdOfABatch = 7'000'000;

// The batches that are in flight at once on this machine for a run of `batches`.
unsigned InFlight(size_t batches) {
  return std::min<unsigned>(units::BatchesInFlightFor(platform::ProcessorCount()), static_cast<unsigned>(batches));
}

std::string Together(size_t batches) { return R"("together": )" + std::to_string(InFlight(batches)); }
std::string Routes(const std::string& postReplies) {
  return R"({"routes": {"POST /download.php": )" + postReplies + "}}";
}

// `count` small files data\f00000.bin... with contents of their own; `listedSize` 0 lists the
// compressed length.
std::vector<Item> SmallItems(size_t count, int64_t listedSize, const std::function<size_t(size_t)>& length) {
  std::vector<Item> items;
  for (size_t i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%05zu.bin", i);
    Item item{.path = std::string("data\\") + name, .content = NoiseBytes(length(i), static_cast<uint32_t>(i + 1))};
    if (listedSize > 0) item.listedSize = listedSize;
    items.push_back(std::move(item));
  }
  return items;
}

std::string BoxTexts(const RunResult& result) {
  std::string texts;
  for (const auto& box : result.boxes) texts += box.caption + ": " + box.text + "\n";
  return texts;
}

std::vector<fs::path> StagedFiles(const fs::path& root) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename().string().starts_with(units::kStagedFilePrefix)) found.push_back(entry.path());
  }
  return found;
}

void ExpectInstalled(const Installation& installation, const std::vector<Item>& items) {
  for (const Item& item : items) {
    std::optional<std::string> bytes = ReadFile(installation.File(item.path));
    ASSERT_TRUE(bytes.has_value()) << item.path << " is missing";
    EXPECT_TRUE(*bytes == item.content) << item.path << " differs";
  }
}

// Every listed file that exists holds its listed bytes.
void ExpectNothingWrongOnDisk(const Installation& installation, const std::vector<Item>& items) {
  for (const Item& item : items) {
    std::optional<std::string> bytes = ReadFile(installation.File(item.path));
    if (bytes) {
      EXPECT_TRUE(*bytes == item.content) << item.path << " is on disk with other content";
    }
  }
}

void ExpectRepairedByNextRun(const Installation& installation, const Publication& publication) {
  TestServer healthy({.root = publication.root, .scriptJson = Routes(R"({"batch": true})")});
  RunResult repair = RunUpdate(installation, healthy.Url("/"));
  EXPECT_EQ(repair.status, kComplete);
  EXPECT_TRUE(repair.boxes.empty());
  ExpectInstalled(installation, publication.items);
  EXPECT_TRUE(StagedFiles(installation.Path()).empty());
}

// The POST lines of a server, in list order of their first names (replies of batches in
// flight at once arrive in any order).
std::vector<std::string> SortedBatches(const TestServer& server) {
  std::vector<std::string> posts;
  for (const std::string& line : RequestLines(server)) {
    if (line.starts_with("POST ")) posts.push_back(line);
  }
  std::sort(posts.begin(), posts.end());
  return posts;
}

// One run with the window's controls recorded.
struct ShownRun {
  RunResult result;
  std::vector<engine_test::EngineHost::SizeShown> sizes;
};

ShownRun RunShown(const Installation& installation, const std::string& address) {
  engine_test::EngineHost host;
  host.stored = units::Timestamp{installation.StoredBits().value_or(0)};
  units::DownloadSettings settings = host.window.Settings(address, "", false);
  settings.installDir = installation.Path().string();
  auto run = host.MakeRun(settings);
  host.RunToEnd(*run);
  ShownRun shown;
  shown.result.outcome = run->Outcome();
  run.reset();
  shown.result.boxes = host.desktop.Boxes();
  shown.result.statusCaptions = host.statusCaptions;
  shown.result.status = host.window.lblStatus.Caption();
  shown.result.statusTag = host.window.lblStatus.Tag();
  shown.result.closed = host.desktop.Closed();
  shown.sizes = host.sizeCaptions;
  return shown;
}

struct Shape {
  const char* name;
  std::function<std::vector<Item>()> items;
  // The small entries' batches, as counts of consecutive entries in list order.
  std::vector<size_t> batches;
};

void PrintTo(const Shape& shape, std::ostream* os) { *os << shape.name; }

class BatchesInFlight : public testing::TestWithParam<Shape> {};

TEST_P(BatchesInFlight, EveryFileArrivesRightAndTheBarsOnlyGrow) {
  const Shape& shape = GetParam();
  TempDir serverRoot;
  Publication publication(serverRoot.Path(), shape.items());
  TestServer server({.root = serverRoot.Path(),
                     .scriptJson = Routes(R"({"batch": true, )" + Together(shape.batches.size()) + "}")});
  Installation installation;

  ShownRun shown = RunShown(installation, server.Url("/"));
  EXPECT_EQ(shown.result.status, kComplete);
  EXPECT_EQ(shown.result.statusTag, 6);
  EXPECT_EQ(shown.result.outcome, units::RunOutcome::Complete);
  EXPECT_TRUE(shown.result.boxes.empty()) << BoxTexts(shown.result);
  ExpectInstalled(installation, publication.items);
  EXPECT_TRUE(StagedFiles(installation.Path()).empty());

  // The small entries in list order, cut into the batches one request after another would
  // have sent, each asked for once.
  std::vector<std::string> small;
  int64_t listedTotal = 0, compressedTotal = 0;
  for (const Item& item : publication.items) {
    const int64_t listed = item.listedSize.value_or(static_cast<int64_t>(publication.Compressed(item).size()));
    listedTotal += listed;
    compressedTotal += static_cast<int64_t>(publication.Compressed(item).size());
    if (listed <= units::LargeFileThreshold) small.push_back(item.path + ".bz2");
  }
  std::sort(small.begin(), small.end());
  std::vector<std::string> expected;
  size_t next = 0;
  for (size_t count : shape.batches) {
    std::string line = "POST ";
    for (size_t i = 0; i < count; ++i) line += (i ? "*" : "") + small.at(next++);
    expected.push_back(line);
  }
  ASSERT_EQ(next, small.size());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(SortedBatches(server), expected);

  // The total bar counts the bytes taken in by every batch and never goes back; the file
  // bar stays within the file shown; the last size text says all has arrived.
  ASSERT_FALSE(shown.sizes.empty());
  int64_t total = 0;
  for (const auto& size : shown.sizes) {
    if (!size.text.ends_with("%)")) continue;  // the list's, or cleared by the end steps
    EXPECT_GE(size.totalPosition, total) << size.text;
    EXPECT_LE(size.filePosition, size.fileMax) << size.text;
    EXPECT_EQ(size.totalMax, listedTotal);
    total = size.totalPosition;
  }
  EXPECT_EQ(total, compressedTotal);
  const auto last = std::find_if(shown.sizes.rbegin(), shown.sizes.rend(),
                                 [](const auto& size) { return size.text.ends_with("%)"); });
  ASSERT_NE(last, shown.sizes.rend());
  EXPECT_EQ(last->text, units::SizeText(compressedTotal, listedTotal));
  // Every file shown is one being fetched.
  std::set<std::string> shownPaths;
  for (const std::string& caption : shown.result.statusCaptions) {
    if (caption.starts_with(kDownloading) && caption != kDownloadingList) shownPaths.insert(caption.substr(std::string(kDownloading).size()));
  }
  EXPECT_FALSE(shownPaths.empty());
  for (const std::string& path : shownPaths) {
    EXPECT_TRUE(std::any_of(publication.items.begin(), publication.items.end(),
                            [&](const Item& item) { return units::ShownPath(item.path) == path; }))
        << path;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, BatchesInFlight,
    testing::Values(
        // One batch: nothing else in flight.
        Shape{"OneFile", [] { return SmallItems(1, 0, [](size_t) { return 5'000; }); }, {1}},
        Shape{"TwoBatches", [] { return SmallItems(5, kThirdOfABatch, [](size_t i) { return 1'000 + i; }); },
              {3, 2}},
        // More batches than in flight: the workers take the next ones as theirs end.
        Shape{"TenBatches", [] { return SmallItems(30, kThirdOfABatch, [](size_t i) { return 500 + 37 * i; }); },
              {3, 3, 3, 3, 3, 3, 3, 3, 3, 3}},
        // Files that span many network reads and the decoder's pieces, empty ones among them.
        Shape{"FilesOfManySizes",
              [] {
                return SmallItems(9, kThirdOfABatch, [](size_t i) {
                  return std::vector<size_t>{0, 1, 700'000, 65'536, 1'300'000, 17, 0, 900'001, 200'000}[i];
                });
              },
              {3, 3, 3}},
        // Batches closed by the number of names, not by sizes.
        Shape{"ManyTinyFiles", [] { return SmallItems(units::BatchNameLimit * 2 + 1, 0, [](size_t i) { return i % 50; }); },
              {units::BatchNameLimit, units::BatchNameLimit, 1}},
        // A large file on its own first, then the batches.
        Shape{"LargeFileThenBatches",
              [] {
                std::vector<Item> items = SmallItems(6, kThirdOfABatch, [](size_t i) { return 3'000 + i; });
                items.push_back({.path = "big.bin", .content = NoiseBytes(400'000, 99), .listedSize = 9'437'185});
                return items;
              },
              {3, 3}}),
    [](const testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

// One batch among several fails: the run ends as it would had that batch been sent
// alone, with its one box; the other batches leave only complete, right files.
struct Failure {
  const char* name;
  std::string replies;  // the POST replies, given out in turn
  std::vector<std::string> boxTexts;  // the one box shown says one of these (prefixes)
};

void PrintTo(const Failure& failure, std::ostream* os) { *os << failure.name; }

class FailingBatch : public testing::TestWithParam<Failure> {};

constexpr size_t kFailureBatches = 4;

TEST_P(FailingBatch, StopsTheRunWithItsErrorAndTheNextRunRepairs) {
  const Failure& failure = GetParam();
  TempDir serverRoot;
  Publication publication(serverRoot.Path(), SmallItems(3 * kFailureBatches, kThirdOfABatch,
                                                       [](size_t i) { return 20'000 + 1'000 * i; }));
  Installation installation;
  installation.SetStored(100);  // a quick run that trusts any file already there
  {
    TestServer server({.root = serverRoot.Path(), .scriptJson = Routes(failure.replies)});
    RunResult result = RunUpdate(installation, server.Url("/"));
    EXPECT_TRUE(result.Failed());
    EXPECT_EQ(result.outcome, units::RunOutcome::Failed);
    EXPECT_EQ(result.status, kCouldNotUpdate);
    EXPECT_EQ(result.statusTag, 3);
    ASSERT_EQ(result.boxes.size(), 1u) << BoxTexts(result);
    EXPECT_EQ(result.boxes[0].caption, "Unable to download...");
    EXPECT_TRUE(std::any_of(failure.boxTexts.begin(), failure.boxTexts.end(),
                            [&](const std::string& text) { return result.boxes[0].text.starts_with(text); }))
        << result.boxes[0].text;
    ExpectNothingWrongOnDisk(installation, publication.items);
    EXPECT_TRUE(StagedFiles(installation.Path()).empty());
    EXPECT_EQ(installation.StoredBits(), 100u);
  }
  ExpectRepairedByNextRun(installation, publication);
}

std::string Ok() { return R"({"batch": true, )" + Together(kFailureBatches) + "}"; }

INSTANTIATE_TEST_SUITE_P(
    Faults, FailingBatch,
    testing::Values(
        // The third batch's second entry, missing on the retry too.
        Failure{"MissingTwice",
                R"({"batch": true, "missing": ["data\\f00007.bin.bz2"], )" + Together(kFailureBatches) + "}",
                {std::string("data/f00007.bin\n") + kCaseHint}},
        Failure{"HttpError",
                "[" + Ok() + R"(, {"status": 500, "body": "Internal error", )" + Together(kFailureBatches) + "}, " + Ok() +
                    "]",
                {"The server answered with HTTP status 500.\nInternal error"}},
        Failure{"CutReply",
                "[" + Ok() + R"(, {"batch": true, "cut_after": 30000, )" + Together(kFailureBatches) + "}, " + Ok() +
                    "]",
                {"Transferred a partial file (transfer closed with "}},
        // Every batch's reply, its retry's too: they all fail alike.
        Failure{"NotBzip2", R"({"body": "Service unavailable", )" + Together(kFailureBatches) + "}",
                {std::string("Service unavailable\n") + kCaseHint}},
        // Two batches fail: the first failure wins, and its box is the only one.
        Failure{"TwoBatchesMissing",
                R"({"batch": true, "missing": ["data\\f00001.bin.bz2", "data\\f00010.bin.bz2"], )" +
                    Together(kFailureBatches) + "}",
                {std::string("data/f00001.bin\n") + kCaseHint, std::string("data/f00010.bin\n") + kCaseHint}}),
    [](const testing::TestParamInfo<Failure>& info) { return std::string(info.param.name); });

// A file with the wrong content in one batch: its box, and the other batches still
// deliver theirs; the run fails so that the file is fetched again.
TEST(BatchesInFlightWithAWrongDigest, OtherBatchesDeliverAndTheRunFails) {
  TempDir serverRoot;
  std::vector<Item> items = SmallItems(9, kThirdOfABatch, [](size_t i) { return 4'000 + i; });
  items[4].listedHash = Md5Hex("something else");
  // Listed with its true compressed size, as publish lists it: a file that is not yet the
  // listed one goes on with a further stream while its listed size is not used up.
  items[4].listedSize.reset();
  Publication publication(serverRoot.Path(), items);
  Installation installation;
  {
    TestServer server({.root = serverRoot.Path(), .scriptJson = Routes(R"({"batch": true, )" + Together(3) + "}")});
    RunResult result = RunUpdate(installation, server.Url("/"));
    EXPECT_TRUE(result.Failed());
    EXPECT_EQ(result.status, kCouldNotUpdate);
    ASSERT_EQ(result.boxes.size(), 1u);
    EXPECT_TRUE(result.HasBox("data/f00004.bin", "Hashes mismatch!"));
    EXPECT_FALSE(fs::exists(installation.File(items[4].path)));
    for (size_t i = 0; i < items.size(); ++i) {
      if (i != 4) {
        EXPECT_EQ(ReadFile(installation.File(items[i].path)), items[i].content) << items[i].path;
      }
    }
    EXPECT_FALSE(installation.StoredBits().has_value());
  }
  publication.items[4].listedHash.clear();
  publication.WriteList();
  ExpectRepairedByNextRun(installation, publication);
}

// A file that cannot be made in one of several batches is named with the system's reason:
// with the error icon only for the phase's first entry, as when one batch follows another.
TEST(BatchesInFlightWithAFileThatCannotBeMade, IsNamedWithTheIconOfItsPlaceInThePhase) {
  for (size_t blocked : {size_t{0}, size_t{3}, size_t{7}}) {
    SCOPED_TRACE(blocked);
    TempDir serverRoot;
    Publication publication(serverRoot.Path(), SmallItems(9, kThirdOfABatch, [](size_t i) { return 2'000 + i; }));
    TestServer server({.root = serverRoot.Path(), .scriptJson = Routes(R"({"batch": true, )" + Together(3) + "}")});
    Installation installation;
    const fs::path folder = installation.File(publication.items[blocked].path);
    fs::create_directories(folder);

    RunResult result = RunUpdate(installation, server.Url("/"));
    EXPECT_TRUE(result.Failed());
    EXPECT_EQ(result.status, kCouldNotUpdate);
    ASSERT_EQ(result.boxes.size(), 2u) << BoxTexts(result);
    EXPECT_EQ(result.boxes[0].text, folder.string() + ": Is a directory");
    EXPECT_EQ(result.boxes[0].caption, std::to_string(EISDIR));
    EXPECT_EQ(result.boxes[0].icon, blocked == 0 ? platform::MbIcon::Error : platform::MbIcon::None);
    EXPECT_EQ(result.boxes[1].text, std::string("\n") + kCaseHint);
    EXPECT_TRUE(fs::is_directory(folder));
    std::vector<Item> others = publication.items;
    others.erase(others.begin() + static_cast<std::ptrdiff_t>(blocked));
    ExpectNothingWrongOnDisk(installation, others);
    EXPECT_TRUE(StagedFiles(installation.Path()).empty());
  }
}

// Replies that pause halfway, each with a mark of its own that the server makes when its
// pause begins: all of them mark once every batch in flight holds half a reply.
struct Paused {
  std::string routes;
  std::vector<fs::path> marks;
  bool AllPaused() const {
    return std::all_of(marks.begin(), marks.end(), [](const fs::path& mark) { return fs::exists(mark); });
  }
};

Paused PausedHalfway(const TempDir& folder, size_t batches, size_t halfAReply) {
  Paused paused;
  std::string replies;
  for (unsigned i = 0; i < InFlight(batches); ++i) {
    paused.marks.push_back(folder.Path() / ("paused" + std::to_string(i)));
    replies += std::string(i ? ", " : "") + R"({"batch": true, "pause_after": )" + std::to_string(halfAReply) +
               R"(, "pause": 3600, "pause_mark": ")" + paused.marks.back().string() + R"("})";
  }
  paused.routes = Routes("[" + replies + "]");
  return paused;
}

std::vector<Item> ItemsOfFourBatches() {
  return SmallItems(12, kThirdOfABatch, [](size_t i) { return 30'000 + 500 * i; });
}

TEST(BatchesInFlightStopped, StopRequestEndsEveryBatchAndLeavesNothingStaged) {
  TempDir serverRoot, marks;
  Publication publication(serverRoot.Path(), ItemsOfFourBatches());
  Installation installation;
  Paused paused = PausedHalfway(marks, 4, 45'000);
  {
    TestServer server({.root = serverRoot.Path(), .scriptJson = paused.routes});
    engine_test::EngineHost host;
    units::DownloadSettings settings = host.window.Settings(server.Url("/"), "", false);
    settings.installDir = installation.Path().string();
    auto run = host.MakeRun(settings);
    run->Start();
    host.mainThread.PumpUntil([&] {
      if (paused.AllPaused()) run->Terminate();
      return run->Finished();
    });
    EXPECT_TRUE(paused.AllPaused());
    EXPECT_EQ(run->Outcome(), units::RunOutcome::Stopped);
    EXPECT_TRUE(host.desktop.Boxes().empty());
  }
  ExpectNothingWrongOnDisk(installation, publication.items);
  EXPECT_TRUE(StagedFiles(installation.Path()).empty());
  EXPECT_FALSE(installation.StoredBits().has_value());
  ExpectRepairedByNextRun(installation, publication);
}

TEST(BatchesInFlightKilled, KilledRunLeavesNothingThatPassesForCurrentAndTheNextRunCompletes) {
  TempDir serverRoot, marks;
  Publication publication(serverRoot.Path(), ItemsOfFourBatches());
  Installation installation;
  // An older version of every file: the killed run must leave each one old or new.
  std::vector<Item> older = publication.items;
  for (Item& item : older) {
    item.content = "older " + item.path;
    WriteFile(installation.File(item.path), item.content);
  }
  Paused paused = PausedHalfway(marks, 4, 45'000);
  {
    TestServer server({.root = serverRoot.Path(), .scriptJson = paused.routes});
    const std::string address = server.Url("/");
    const std::string dir = installation.Path().string();
    std::vector<const char*> argv{UPDATER_PROGRAM, "--address", address.c_str(), "--dir", dir.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, UPDATER_PROGRAM, &actions, nullptr, const_cast<char* const*>(argv.data()), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!paused.AllPaused() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Every batch in flight holds half a reply: its first file is in place, and the next
    // one's first bytes are staged.
    while (StagedFiles(installation.Path()).size() < paused.marks.size() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const bool allPaused = paused.AllPaused();
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(allPaused) << "the batches were never all in flight at once";
    EXPECT_TRUE(WIFSIGNALED(status));
  }
  // Each file holds its older bytes or its new ones, never a part.
  for (size_t i = 0; i < older.size(); ++i) {
    const std::optional<std::string> bytes = ReadFile(installation.File(older[i].path));
    ASSERT_TRUE(bytes.has_value()) << older[i].path;
    EXPECT_TRUE(*bytes == older[i].content || *bytes == publication.items[i].content) << older[i].path;
  }
  EXPECT_FALSE(StagedFiles(installation.Path()).empty()) << "the kill came after the batches had ended";
  ExpectRepairedByNextRun(installation, publication);
}

}  // namespace
}  // namespace test_support
