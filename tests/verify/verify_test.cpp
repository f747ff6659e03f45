// Verification of the installed files: which entries remain to be fetched, in which
// order, and what a quick run trusts without reading.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <atomic>
#include <bit>
#include <chrono>
#include <future>
#include <limits>
#include <memory>

#include "Units/DownloaderThread.h"
#include "Units/verify/Verify.h"
#include "platform/Text.h"
#include "tests/support/UpdateFixture.h"

namespace test_support {
namespace {

struct Entry {
  std::string path;
  std::string listed;                   // the content whose digest is listed
  std::optional<std::string> onDisk;    // nothing: no file
  bool critical = false;
  bool once = false;
  int64_t size = 10;
  uint64_t timestamp = 5;
  int64_t usize = -1;               // the listed file size; none when negative
  bool folderOnDisk = false;        // a folder in the file's place
};

units::File ToFile(const Entry& e) {
  units::File file = *units::File::FromList(e.critical, e.once, e.path, Md5Hex(e.listed),
                                            e.size, units::Timestamp{e.timestamp});
  file.usize = e.usize;
  return file;
}

struct Verified {
  std::vector<std::string> paths;  // "" for the end marker
  int64_t totalBytes = 0;
  int64_t barMax = 0;
};

Verified Verify(const std::vector<Entry>& entries, bool quick, uint64_t stored, bool terminated = false) {
  Installation installation;
  for (const Entry& e : entries) {
    if (e.onDisk) WriteFile(installation.File(e.path), *e.onDisk);
    if (e.folderOnDisk) fs::create_directories(installation.File(e.path) / "inside");
  }
  engine_test::EngineHost host;
  host.installDir = installation.Path().string();
  auto run = host.MakeRun("http://127.0.0.1:1/");
  if (terminated) run->Terminate();
  std::vector<units::File> files;
  for (const Entry& e : entries) files.push_back(ToFile(e));
  const int64_t totalBytes = units::VerifyFiles(run->Context(), files, quick, units::Timestamp{stored});
  Verified result;
  for (const units::File& f : files) result.paths.push_back(f.path);
  result.totalBytes = totalBytes;
  result.barMax = host.window.total_progress.Max();
  return result;
}

TEST(VerifyFiles, CriticalEntriesComeFirstAndOnlyThoseToFetchRemain) {
  // In list order N1, C1, N2, C2, N3; only N1 (missing) and C2 (changed) need fetching.
  std::vector<Entry> entries = {
      {.path = "n1", .listed = "n1", .size = 11},
      {.path = "c1", .listed = "c1", .onDisk = "c1", .critical = true},
      {.path = "n2", .listed = "n2", .onDisk = "n2"},
      {.path = "c2", .listed = "c2", .onDisk = "c2 changed", .critical = true, .size = 22},
      {.path = "n3", .listed = "n3", .onDisk = "n3"},
  };
  Verified result = Verify(entries, /*quick=*/false, 0);
  EXPECT_EQ(result.paths, (std::vector<std::string>{"c2", "n1", ""}));
  EXPECT_EQ(result.totalBytes, 33);
  EXPECT_EQ(result.barMax, 5);
}

struct Rule {
  const char* name;
  Entry entry;
  bool quick;
  uint64_t stored;
  bool fetched;
};

void PrintTo(const Rule& rule, std::ostream* os) { *os << rule.name; }

class VerifyRule : public testing::TestWithParam<Rule> {};

TEST_P(VerifyRule, DecidesWhetherTheEntryIsFetched) {
  const Rule& rule = GetParam();
  // A current entry after the one under test shows that checking went on past it.
  std::vector<Entry> entries = {rule.entry, {.path = "zz_after", .listed = "z", .onDisk = "z"}};
  Verified result = Verify(entries, rule.quick, rule.stored);
  std::vector<std::string> expected;
  if (rule.fetched) expected = {rule.entry.path, ""};
  EXPECT_EQ(result.paths, expected);
}

const uint64_t kNaN = std::bit_cast<uint64_t>(std::numeric_limits<double>::quiet_NaN());

INSTANTIATE_TEST_SUITE_P(
    Rules, VerifyRule,
    testing::Values(
        Rule{"QuickTrustsEqualTimestampWithoutReading", {.path = "a", .listed = "new", .onDisk = "old", .timestamp = 50},
             true, 50, false},
        Rule{"QuickFetchesNewerTimestampWithoutReading",
             {.path = "a", .listed = "same", .onDisk = "same", .timestamp = 51}, true, 50, true},
        Rule{"QuickFetchesMissingFile", {.path = "a", .listed = "x", .timestamp = 1}, true, 50, true},
        Rule{"QuickNeverTrustsNaNTimestamp", {.path = "a", .listed = "x", .onDisk = "x", .timestamp = kNaN}, true, 50,
             true},
        Rule{"QuickHashesCriticalEntry",
             {.path = "a", .listed = "new", .onDisk = "old", .critical = true, .timestamp = 1}, true, 50, true},
        Rule{"QuickKeepsMatchingCriticalEntry",
             {.path = "a", .listed = "same", .onDisk = "same", .critical = true, .timestamp = 99}, true, 50, false},
        Rule{"OnceEntryExistingIsCurrent", {.path = "a", .listed = "new", .onDisk = "old", .once = true}, false, 0,
             false},
        Rule{"OnceEntryMissingIsFetched", {.path = "a", .listed = "new", .once = true}, false, 0, true},
        Rule{"FullCheckFetchesChangedFile", {.path = "a", .listed = "new", .onDisk = "old", .timestamp = 1}, false, 50,
             true},
        Rule{"FullCheckKeepsMatchingFile", {.path = "a", .listed = "same", .onDisk = "same", .timestamp = 99}, false,
             50, false},
        Rule{"ZeroSizeMatchingIsCurrent", {.path = "a", .listed = "", .onDisk = "", .size = 0}, false, 0, false},
        Rule{"ZeroSizeChangedIsFetched", {.path = "a", .listed = "", .onDisk = "junk", .size = 0}, false, 0, true},
        // A folder where the list names a file is no file, for a quick run too.
        Rule{"QuickFetchesFolderInTheFilesPlace", {.path = "a", .listed = "x", .timestamp = 1, .folderOnDisk = true},
             true, 50, true},
        Rule{"OnceEntryWithAFolderInItsPlaceIsFetched", {.path = "a", .listed = "x", .once = true, .folderOnDisk = true},
             false, 0, true},
        // With the file's size listed, a quick run catches a cut file without reading it.
        Rule{"QuickFetchesFileOfAnotherSize",
             {.path = "a", .listed = "full content", .onDisk = "full", .timestamp = 1, .usize = 12}, true, 50, true},
        Rule{"QuickTrustsFileOfTheListedSize",
             {.path = "a", .listed = "full content", .onDisk = "full content", .timestamp = 1, .usize = 12}, true, 50,
             false}),
    [](const testing::TestParamInfo<Rule>& info) { return std::string(info.param.name); });

// The checkers take critical entries first, then the largest files first, so that the
// pool does not end with one checker hashing a large file while the others wait.
TEST(CheckingOrder, CriticalFirstThenLargestFirstEqualSizesInListOrder) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::vector<size_t> order;
  };
  const std::vector<Case> cases = {
      {"equal sizes keep list order",
       {{.path = "a", .size = 5}, {.path = "b", .size = 5}, {.path = "c", .size = 5}},
       {0, 1, 2}},
      {"a large file listed last is taken first",
       {{.path = "a", .size = 1}, {.path = "b", .size = 2}, {.path = "huge", .size = 900}},
       {2, 1, 0}},
      {"critical entries before larger ordinary ones, each group largest first",
       {{.path = "n1", .size = 900}, {.path = "c1", .critical = true, .size = 1},
        {.path = "c2", .critical = true, .size = 7}, {.path = "n2", .size = 50}},
       {2, 1, 0, 3}},
      // The listed file size wins over the compressed size; without it the compressed
      // size stands in.
      {"listed file size before compressed size",
       {{.path = "packed", .size = 10, .usize = 5000}, {.path = "plain", .size = 400},
        {.path = "small", .size = 300, .usize = 20}},
       {0, 1, 2}},
  };
  for (const Case& c : cases) {
    std::vector<units::File> files;
    for (const Entry& e : c.entries) files.push_back(ToFile(e));
    EXPECT_EQ(units::CheckingOrder(files), c.order) << c.name;
  }
}

// Counts the calls that reached the bar and keeps the positions shown.
class RecordingBar : public platform::IProgressBar {
 public:
  int64_t Position() const override { return positions.empty() ? 0 : positions.back(); }
  void SetPosition(int64_t position) override { positions.push_back(position); }
  int64_t Max() const override { return max; }
  void SetMax(int64_t value) override { max = value; }
  std::vector<int64_t> positions;
  int64_t max = 0;
};

// Runs the pool's Check off the window's thread (where the engine's run checks), then
// serves what the checkers left for the window.
struct OffTheWindowsThread {
  bool endedAlone = false;              // within a minute, the window's thread serving nothing
  std::vector<int64_t> shownMeanwhile;  // what reached the bar until then
};
OffTheWindowsThread CheckOffTheWindowsThread(engine_test::EngineHost& host, units::CheckingPool& pool,
                                             unsigned checkers, uint64_t descriptorLimit,
                                             const RecordingBar* bar = nullptr) {
  std::future<void> checked = std::async(std::launch::async, [&] { pool.Check(checkers, descriptorLimit); });
  OffTheWindowsThread result;
  result.endedAlone = checked.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (bar != nullptr) result.shownMeanwhile = bar->positions;
  // Serve what waits (and release checkers stuck waiting for the window, should they be).
  host.mainThread.PumpUntil([&] { return checked.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  return result;
}

// Installed files named f0, f1, ... with a list entry for each; every third one differs
// from its listed content (and so is not current), every seventh is a critical entry.
struct PoolFiles {
  explicit PoolFiles(int count) {
    for (int i = 0; i < count; ++i) {
      const std::string name = "f" + std::to_string(i);
      const std::string content = NoiseBytes(static_cast<size_t>(i % 11) * 900 + 1, static_cast<uint32_t>(i));
      WriteFile(installation.File(name), i % 3 == 0 ? content + "changed" : content);
      files.push_back(ToFile({.path = name, .listed = content, .critical = i % 7 == 0}));
    }
  }
  static bool Current(size_t index) { return index % 3 != 0; }

  Installation installation;
  std::vector<units::File> files;
};

// The checkers never wait for the window: a pool checks every file while the window's
// thread serves nothing, and leaves one call behind for the total bar, which shows the
// last position, every entry checked.
TEST(CheckingPool, ChecksWithoutWaitingForTheWindowAndLeavesOneBarCall) {
  PoolFiles pool_files(40);
  engine_test::EngineHost host;
  host.installDir = pool_files.installation.Path().string();
  auto run = host.MakeRun("http://127.0.0.1:1/");
  RecordingBar bar;
  units::CheckingPool pool(pool_files.files, host.installDir, {.quick = false, .storedTimestamp = units::Timestamp{}},
                           {.display = run->Display(), .totalBar = &bar}, [] { return false; });
  // Two checkers with two files each: a quarter of 16 descriptors.
  const OffTheWindowsThread checked = CheckOffTheWindowsThread(host, pool, 2, 16, &bar);
  ASSERT_TRUE(checked.endedAlone);
  EXPECT_TRUE(checked.shownMeanwhile.empty());
  EXPECT_EQ(bar.positions, (std::vector<int64_t>{40}));
  for (size_t i = 0; i < pool_files.files.size(); ++i) {
    EXPECT_EQ(pool.IsCurrent(i), PoolFiles::Current(i)) << pool_files.files[i].path;
  }
}

// Many checkers that share few open files (one each) take every entry exactly once: each
// is decided by its own file, the count reaches the number of entries and no more, and
// the bar ends there.
TEST(CheckingPool, ManyCheckersWithFewOpenFilesDecideEveryEntryOnce) {
  PoolFiles pool_files(500);
  engine_test::EngineHost host;
  auto run = host.MakeRun("http://127.0.0.1:1/");
  RecordingBar bar;
  units::CheckingPool pool(pool_files.files, pool_files.installation.Path().string(),
                           {.quick = false, .storedTimestamp = units::Timestamp{}},
                           {.display = run->Display(), .totalBar = &bar}, [] { return false; });
  // A quarter of 40 descriptors is 10 files for 24 checkers: one file each.
  ASSERT_EQ(units::OpenFilesPerChecker(24, 40), 1u);
  ASSERT_TRUE(CheckOffTheWindowsThread(host, pool, 24, 40).endedAlone);
  EXPECT_EQ(pool.CheckedCount(), pool_files.files.size());
  ASSERT_FALSE(bar.positions.empty());
  EXPECT_EQ(bar.positions.back(), 500);
  for (size_t i = 0; i < pool_files.files.size(); ++i) {
    EXPECT_EQ(pool.IsCurrent(i), PoolFiles::Current(i)) << pool_files.files[i].path;
  }
  EXPECT_TRUE(host.desktop.Boxes().empty());
  // The entries come back as they were handed in.
  const std::vector<units::File> entries = pool.TakeEntries();
  ASSERT_EQ(entries.size(), pool_files.files.size());
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i].path, pool_files.files[i].path);
}

// A stop request is honoured whenever it comes: asked before the checking, no entry is
// taken; arriving while the checkers work, they take no entry more and leave the rest
// undecided (never current).
TEST(CheckingPool, StopRequestEndsTheCheckingEarly) {
  struct Case {
    const char* name;
    int answersBeforeStop;  // how often the pool is told to go on before it is told to stop
  };
  for (const Case& c : {Case{"before the checking", 0}, Case{"while checking", 3}}) {
    SCOPED_TRACE(c.name);
    PoolFiles pool_files(200);
    engine_test::EngineHost host;
    auto run = host.MakeRun("http://127.0.0.1:1/");
    std::atomic<int> answers{0};
    units::CheckingPool pool(pool_files.files, pool_files.installation.Path().string(),
                             {.quick = false, .storedTimestamp = units::Timestamp{}},
                             {.display = run->Display(), .totalBar = nullptr},
                             [&] { return answers.fetch_add(1) >= c.answersBeforeStop; });
    ASSERT_TRUE(CheckOffTheWindowsThread(host, pool, 1, 1024).endedAlone);
    const size_t checked = pool.CheckedCount();
    if (c.answersBeforeStop == 0) {
      EXPECT_EQ(checked, 0u);
    } else {
      EXPECT_LT(checked, 20u);
    }
    size_t current = 0;
    for (size_t i = 0; i < pool_files.files.size(); ++i) current += pool.IsCurrent(i) ? 1 : 0;
    EXPECT_LE(current, checked);
  }
}

// A full check hashes many files side by side: each must be judged by its own bytes.
// Files of many sizes, several read parts long, with every third one changed in its last
// byte only: exactly those remain to be fetched, in list order.
TEST(VerifyFiles, FilesHashedSideBySideAreEachJudgedByTheirOwnBytes) {
  std::vector<Entry> entries;
  std::vector<std::string> changed;
  for (int i = 0; i < 90; ++i) {
    const std::string path = "dir" + std::to_string(i % 4) + "\\f" + std::to_string(i);
    std::string content = NoiseBytes(static_cast<size_t>(i) * 2311 + (i % 5) * 40000, static_cast<uint32_t>(i));
    Entry entry{.path = path, .listed = content, .onDisk = content};
    if (i % 3 == 0 && !content.empty()) {
      entry.onDisk->back() = static_cast<char>(entry.onDisk->back() ^ 1);
      changed.push_back(path);
    }
    entries.push_back(std::move(entry));
  }
  changed.push_back("");
  Verified result = Verify(entries, /*quick=*/false, 0);
  EXPECT_EQ(result.paths, changed);
}

// The pool shares its open files among the checkers, and takes no more than a quarter of
// what the process may hold open; every checker keeps one file at least.
TEST(OpenFilesPerChecker, SharesTheBudgetAndHonoursTheDescriptorLimit) {
  struct Case {
    unsigned checkers;
    uint64_t limit;
    size_t share;
  };
  const Case cases[] = {
      {2, 1024, 128}, {15, 1024, 17}, {1, 1u << 20, 256}, {4, 256, 16}, {64, 1024, 4}, {300, 1024, 1}, {8, 20, 1},
      {0, 1024, 256},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(units::OpenFilesPerChecker(c.checkers, c.limit), c.share) << c.checkers << " checkers, limit " << c.limit;
  }
}

#ifndef _WIN32  // descriptor limits (RLIMIT_NOFILE): Windows sets none per process
// A process allowed few descriptors still checks every file: the pool holds no more open
// than its share of the limit, so no file is taken for unreadable and fetched again.
TEST(VerifyFiles, AFewDescriptorsAllowedStillCheckEveryFile) {
  std::vector<Entry> entries;
  for (int i = 0; i < 120; ++i) {
    const std::string content = NoiseBytes(5000 + static_cast<size_t>(i) * 97, static_cast<uint32_t>(i));
    entries.push_back({.path = "f" + std::to_string(i), .listed = content, .onDisk = content});
  }
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Room for what the test process holds open, and few more.
  int open = 0;
  for (const auto& descriptor : fs::directory_iterator("/proc/self/fd")) {
    (void)descriptor;
    ++open;
  }
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(open + 60);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  Verified result = Verify(entries, /*quick=*/false, 0);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(result.paths.empty()) << result.paths.size() << " entries left, the first " << result.paths.front();
}
#endif

TEST(VerifyFiles, NameDifferingInCaseOnDiskIsFound) {
  Installation installation;
  WriteFile(installation.Path() / "dir" / "file.txt", "same");
  engine_test::EngineHost host;
  host.installDir = installation.Path().string();
  auto run = host.MakeRun("http://127.0.0.1:1/");
  std::vector<units::File> files = {ToFile({.path = "DIR\\File.TXT", .listed = "same"})};
  units::VerifyFiles(run->Context(), files, false, units::Timestamp{});
  EXPECT_TRUE(files.empty());
}

TEST(VerifyFiles, TotalOfHugeSizesSaturatesInsteadOfOverflowing) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  Verified result = Verify({{.path = "a", .listed = "a", .size = kMax}, {.path = "b", .listed = "b", .size = kMax}},
                           false, 0);
  EXPECT_EQ(result.paths, (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(result.totalBytes, kMax);
  Verified mixed = Verify({{.path = "a", .listed = "a", .size = kMax}, {.path = "b", .listed = "b", .size = -5}},
                          false, 0);
  EXPECT_EQ(mixed.totalBytes, kMax - 5);
}

TEST(VerifyFiles, EmptyListStaysEmpty) {
  Verified result = Verify({}, false, 0);
  EXPECT_TRUE(result.paths.empty());
  EXPECT_EQ(result.totalBytes, 0);
}

TEST(VerifyFiles, TerminatedRunLeavesTheListUntouched) {
  Verified result = Verify({{.path = "a", .listed = "x", .onDisk = "x"}, {.path = "b", .listed = "y"}}, false, 0,
                           /*terminated=*/true);
  EXPECT_EQ(result.paths, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace test_support
