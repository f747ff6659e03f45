// Large files fetched resumably against the local test server: a transfer cut short is
// asked again from its last complete block (within the run and in the next one), and
// whatever does not fit (a server that ignores or shifts the range, a changed entry,
// damaged staged bytes or record) starts the file over. The installed file is always
// the old one or the correct new one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>

#include "Units/install/InstallLock.h"
#include "Units/fetch/ResumableFetch.h"
#include "Units/resume/ResumeRecord.h"
#include "Units/fetch/StagedFile.h"
#include "Units/bzip2/Crc.h"
#include "tests/support/UpdateFixture.h"

namespace test_support {
namespace {

constexpr const char* kComplete = "Download complete, You may start the game";
constexpr const char* kBig = "maps\\world.pak";
const std::string kRoute = "GET /maps/world.pak.bz2";

// A large entry (listed above the one-request threshold) of several bzip2 blocks, and a
// small one that goes into a batch after it.
std::vector<Item> Items(uint32_t seed = 1) {
  return {{.path = kBig, .content = NoiseBytes(3'000'000, seed), .listedSize = 9'437'185, .timestamp = 7},
          {.path = "small.txt", .content = "small\n", .timestamp = 6}};
}

std::string Routes(const std::string& bigReplies) {
  return R"({"routes": {"POST /download.php": {"batch": true}, "/maps/world.pak.bz2": [)" + bigReplies + "]}}";
}
std::string Reply(const std::string& extra = "") {
  return R"({"body_file": "maps/world.pak.bz2")" + (extra.empty() ? "" : ", " + extra) + "}";
}
std::string CutAt(size_t bytes, const std::string& extra = "") {
  return Reply("\"cut_after\": " + std::to_string(bytes) + (extra.empty() ? "" : ", " + extra));
}

// The Range start of each request for the large file: -1 for one without a range.
std::vector<long long> BigRanges(const TestServer& server) {
  std::vector<long long> ranges;
  for (const auto& request : server.Requests()) {
    if (request.method + " " + request.path != kRoute) continue;
    ranges.push_back(request.range.empty() ? -1 : std::atoll(request.range.c_str() + 6));
  }
  return ranges;
}

std::vector<fs::path> PairFiles(const Installation& installation) {
  std::vector<fs::path> found;
  for (const auto& item : fs::directory_iterator(installation.Path() / "maps")) {
    if (units::ResumePairKey(item.path().filename().string())) found.push_back(item.path());
  }
  return found;
}

units::ResumePaths Pair(const Installation& installation) {
  return units::ResumePaths::For(installation.File(kBig));
}

mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

mode_t Umask() {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// A run whose large file is cut at 90% and then answered 404: it fails, keeping the
// staged bytes and their record for the next run.
RunResult RunCutAtNinetyPercent(const Publication& publication, const fs::path& serverRoot, Installation& installation) {
  const size_t length = publication.Compressed(publication.items[0]).size();
  TestServer cutting(
      {.root = serverRoot, .scriptJson = Routes(CutAt(length * 9 / 10) + R"(, {"status": 404, "body": "gone"})")});
  return RunUpdate(installation, cutting.Url("/"));
}

void ExpectInstalled(const Installation& installation, const std::vector<Item>& items) {
  for (const Item& item : items) {
    std::optional<std::string> bytes = ReadFile(installation.File(item.path));
    ASSERT_TRUE(bytes.has_value()) << item.path;
    EXPECT_TRUE(*bytes == item.content) << item.path << " differs";
  }
}

// Each request's range as expected: -1 none, 0 a range from a kept block (inside the
// file, not before the range before it), 1 the same but strictly further.
void ExpectRanges(const std::vector<long long>& ranges, const std::vector<int>& expected, size_t length) {
  ASSERT_EQ(ranges.size(), expected.size()) << testing::PrintToString(ranges);
  long long before = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (expected[i] < 0) {
      EXPECT_EQ(ranges[i], -1) << "request " << i;
      continue;
    }
    EXPECT_GT(ranges[i], 0) << "request " << i;
    if (expected[i] == 1) {
      EXPECT_GT(ranges[i], before) << "request " << i;
    } else {
      EXPECT_GE(ranges[i], before) << "request " << i;
    }
    EXPECT_LT(ranges[i], static_cast<long long>(length)) << "request " << i;
    before = ranges[i];
  }
}

struct InRunCase {
  const char* name;
  std::function<std::string(size_t length)> replies;
  std::vector<int> ranges;  // per request: -1 without a range, 0 resumed
};
void PrintTo(const InRunCase& c, std::ostream* os) { *os << c.name; }

class ResumeWithinRun : public testing::TestWithParam<InRunCase> {};

TEST_P(ResumeWithinRun, EndsWithTheRightBytes) {
  const InRunCase& c = GetParam();
  TempDir serverRoot;
  Publication publication(serverRoot.Path(), Items());
  const size_t length = publication.Compressed(publication.items[0]).size();
  TestServer server({.root = serverRoot.Path(), .scriptJson = Routes(c.replies(length))});
  Installation installation;
  RunResult result = RunUpdate(installation, server.Url("/"));
  EXPECT_FALSE(result.Failed());
  EXPECT_EQ(result.status, kComplete);
  EXPECT_TRUE(result.boxes.empty()) << result.boxes.front().text;
  ExpectInstalled(installation, publication.items);
  ExpectRanges(BigRanges(server), c.ranges, length);
  EXPECT_TRUE(PairFiles(installation).empty());
  EXPECT_TRUE(TotalBarOnlyForward(result));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ResumeWithinRun,
    testing::Values(
        InRunCase{"CutAtNinetyPercent",
                  [](size_t n) { return CutAt(n * 9 / 10) + "," + Reply(R"("range": true)"); }, {-1, 0}},
        InRunCase{"CutDuringTheRetry",
                  [](size_t n) {
                    return CutAt(n / 2) + "," + CutAt(n / 3, R"("range": true)") + "," + Reply(R"("range": true)");
                  },
                  {-1, 0, 1}},
        // The whole file again: decoded from its start into a fresh staged file.
        InRunCase{"ServerIgnoresRange", [](size_t n) { return CutAt(n * 9 / 10) + "," + Reply(); }, {-1, 0}},
        InRunCase{"RangeStartsElsewhere",
                  [](size_t n) { return CutAt(n * 9 / 10) + "," + Reply(R"("range": true, "range_shift": 1000)") + "," + Reply(); },
                  {-1, 0, -1}},
        InRunCase{"BusyServerThenResumed",
                  [](size_t n) {
                    return CutAt(n * 9 / 10) + R"(, {"status": 503, "body": "busy"},)" + Reply(R"("range": true)");
                  },
                  {-1, 0, 0}},
        // No block was complete: nothing to continue, the file is asked for whole.
        InRunCase{"CutBeforeTheFirstBlockEnds", [](size_t) { return CutAt(1000) + "," + Reply(); }, {-1, -1}}),
    [](const testing::TestParamInfo<InRunCase>& info) { return std::string(info.param.name); });

TEST(ResumeWithinRun, TransferThatKeepsFailingAtOnePlaceGivesUpAfterItsRetries) {
  TempDir serverRoot;
  Publication publication(serverRoot.Path(), Items());
  const size_t length = publication.Compressed(publication.items[0]).size();
  TestServer server({.root = serverRoot.Path(), .scriptJson = Routes(CutAt(length / 2))});
  Installation installation;
  RunResult result = RunUpdate(installation, server.Url("/"));
  EXPECT_TRUE(result.Failed());
  ASSERT_FALSE(result.boxes.empty());
  EXPECT_TRUE(result.boxes.back().text.starts_with("maps/world.pak\nTransferred a partial file"))
      << result.boxes.back().text;
  // The first request and four more after the pauses.
  EXPECT_EQ(BigRanges(server).size(), 5u);
  EXPECT_FALSE(fs::exists(installation.File(kBig)));
  EXPECT_TRUE(fs::exists(Pair(installation).record));  // kept for the next run
}

// A large file's reply is that file's alone: bytes after its stream (text, or another
// stream) are no part of it, and the failure names the file whose reply carried them.
// The file itself, complete and checked by its digests, is in place; nothing of those
// bytes reaches the next entry.
TEST(ResumeWithinRun, BytesAfterTheLargeFilesStreamAreNamedWithThatFile) {
  for (const std::string& trailing : {std::string("junk after the file"), Bzip2("small\n")}) {
    SCOPED_TRACE(trailing.substr(0, 4));
    TempDir serverRoot;
    Publication publication(serverRoot.Path(), Items());
    WriteFile(serverRoot.Path() / "maps" / "world.pak.longer", publication.Compressed(publication.items[0]) + trailing);
    TestServer server({.root = serverRoot.Path(), .scriptJson = Routes(R"({"body_file": "maps/world.pak.longer"})")});
    Installation installation;
    RunResult result = RunUpdate(installation, server.Url("/"));
    EXPECT_TRUE(result.Failed());
    ASSERT_EQ(result.boxes.size(), 1u);
    EXPECT_TRUE(result.boxes[0].text.starts_with("maps/world.pak\nThe server's reply is not a compressed file: "))
        << result.boxes[0].text;
    if (trailing.starts_with("junk")) {
      EXPECT_EQ(result.boxes[0].text, "maps/world.pak\nThe server's reply is not a compressed file: " + trailing);
    }
    EXPECT_EQ(ReadFile(installation.File(kBig)), publication.items[0].content);
    EXPECT_FALSE(fs::exists(installation.File("small.txt")));
    EXPECT_EQ(BigRanges(server).size(), 1u);
  }
}

TEST(ResumeWithinRun, NotFoundIsFinalAndTheNextRunResumes) {
  TempDir serverRoot;
  Publication publication(serverRoot.Path(), Items());
  const size_t length = publication.Compressed(publication.items[0]).size();
  Installation installation;
  WriteFile(installation.File(kBig), "the old version");
  {
    TestServer server(
        {.root = serverRoot.Path(), .scriptJson = Routes(CutAt(length * 9 / 10) + R"(, {"status": 404, "body": "gone"})")});
    RunResult result = RunUpdate(installation, server.Url("/"));
    EXPECT_TRUE(result.Failed());
    ASSERT_FALSE(result.boxes.empty());
    EXPECT_EQ(result.boxes.back().text,
              "maps/world.pak\nHTTP status 404\nThe server's reply is not a compressed file: gone");
    EXPECT_EQ(BigRanges(server).size(), 2u);
    EXPECT_EQ(ReadFile(installation.File(kBig)), "the old version");
  }
  TestServer healthy({.root = serverRoot.Path(), .scriptJson = Routes(Reply(R"("range": true)"))});
  RunResult result = RunUpdate(installation, healthy.Url("/"));
  EXPECT_EQ(result.status, kComplete);
  ExpectInstalled(installation, publication.items);
  ExpectRanges(BigRanges(healthy), {0}, length);
  EXPECT_TRUE(PairFiles(installation).empty());
  EXPECT_TRUE(TotalBarOnlyForward(result));
}

// A first run cut at 90% and then refused leaves a resumable pair; something happens to
// it or to the entry; the next run against a healthy server ends with the right bytes.
struct NextRunCase {
  const char* name;
  std::function<void(const Installation&, Publication&)> meanwhile;
  std::vector<int> ranges;  // the next run's requests for the file
};
void PrintTo(const NextRunCase& c, std::ostream* os) { *os << c.name; }

class ResumeInNextRun : public testing::TestWithParam<NextRunCase> {};

TEST_P(ResumeInNextRun, EndsWithTheRightBytes) {
  const NextRunCase& c = GetParam();
  TempDir serverRoot;
  Publication publication(serverRoot.Path(), Items());
  Installation installation;
  ASSERT_TRUE(RunCutAtNinetyPercent(publication, serverRoot.Path(), installation).Failed());
  ASSERT_TRUE(fs::exists(Pair(installation).record));
  ASSERT_TRUE(fs::exists(Pair(installation).data));
  EXPECT_FALSE(fs::exists(installation.File(kBig)));
  c.meanwhile(installation, publication);

  TestServer healthy({.root = serverRoot.Path(), .scriptJson = Routes(Reply(R"("range": true)"))});
  RunResult result = RunUpdate(installation, healthy.Url("/"));
  EXPECT_EQ(result.status, kComplete);
  EXPECT_TRUE(result.boxes.empty()) << result.boxes.front().text;
  ExpectInstalled(installation, publication.items);
  ExpectRanges(BigRanges(healthy), c.ranges, publication.Compressed(publication.items[0]).size());
  EXPECT_TRUE(PairFiles(installation).empty());
  EXPECT_TRUE(TotalBarOnlyForward(result));
}

// A kept partial download is unchecked data: it carries no execute bit (nor set-uid,
// set-gid or sticky), whatever the entry lists and whatever bits the installed file has,
// until the finished file is renamed into place with its own bits.
TEST(ResumeInNextRun, KeptBytesCarryNoExecuteBitUntilTheFileIsInPlace) {
  struct Case {
    const char* name;
    std::optional<int> listed;
    std::optional<mode_t> installed;  // an older version's bits
    mode_t placed;
  } cases[] = {
      {"listed executable", 0755, std::nullopt, 0755 & ~Umask()},
      {"no mode listed, a set-uid program installed", std::nullopt, 04755, 0755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir serverRoot;
    std::vector<Item> items = Items();
    items[0].mode = c.listed;
    Publication publication(serverRoot.Path(), items);
    Installation installation;
    if (c.installed) {
      WriteFile(installation.File(kBig), "the old version");
      ASSERT_EQ(::chmod(installation.File(kBig).c_str(), *c.installed), 0);
    }
    ASSERT_TRUE(RunCutAtNinetyPercent(publication, serverRoot.Path(), installation).Failed());
    ASSERT_TRUE(fs::exists(Pair(installation).data));
    EXPECT_EQ(ModeOf(Pair(installation).data) & 07111, 0u) << std::oct << ModeOf(Pair(installation).data);

    TestServer healthy({.root = serverRoot.Path(), .scriptJson = Routes(Reply(R"("range": true)"))});
    RunResult result = RunUpdate(installation, healthy.Url("/"));
    EXPECT_EQ(result.status, kComplete);
    ExpectInstalled(installation, publication.items);
    ExpectRanges(BigRanges(healthy), {0}, publication.Compressed(publication.items[0]).size());
    EXPECT_EQ(ModeOf(installation.File(kBig)), c.placed) << std::oct << ModeOf(installation.File(kBig));
  }
}

void FlipByteAt(const fs::path& file, size_t at) {
  std::string bytes = *ReadFile(file);
  bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
  WriteFile(file, bytes);
}

units::ResumeRecord RecordOf(const Installation& installation) {
  std::optional<units::ResumeRecord> record = units::ReadResumeRecord(Pair(installation).record);
  EXPECT_TRUE(record.has_value());
  return record.value_or(units::ResumeRecord{});
}

// The record saved anew with a change its check line covers.
void ChangeRecord(const Installation& installation, const std::function<void(units::ResumeRecord&)>& change) {
  units::ResumeRecord record = RecordOf(installation);
  change(record);
  ASSERT_TRUE(units::SaveResumeRecord(Pair(installation), record).ok());
}

// The record as the previous version wrote it: the same fields without the digest
// states, under its own first line and with a right check line.
void WriteEarlierRecord(const Installation& installation) {
  std::string text = units::EncodeResumeRecord(RecordOf(installation));
  text.erase(text.find("\nmd5-state "), text.find("\ncheck ") - text.find("\nmd5-state "));
  text.erase(text.rfind("check "));
  text.replace(text.find("resume 3"), 8, "resume 1");
  char check[16];
  std::snprintf(check, sizeof check, "%08x",
                ~units::bzip2::CrcUpdate(~0u, reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  WriteFile(Pair(installation).record, text + "check " + check + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ResumeInNextRun,
    testing::Values(
        NextRunCase{"Unchanged", [](const Installation&, Publication&) {}, {0}},
        NextRunCase{"EntryChanged",
                    [](const Installation&, Publication& p) {
                      p.items[0].content = NoiseBytes(3'100'000, 2);
                      WriteFile(p.root / "maps" / "world.pak.bz2", p.Compressed(p.items[0]));
                      p.WriteList();
                    },
                    {-1}},
        // The record is intact; the check of the kept bytes against its SHA-256 state
        // tells, and the file is fetched again from its start.
        NextRunCase{"StagedBytesDamaged",
                    [](const Installation& i, Publication&) { FlipByteAt(Pair(i).data, 1000); }, {0, -1}},
        NextRunCase{"LastKeptByteDamaged",
                    [](const Installation& i, Publication&) {
                      FlipByteAt(Pair(i).data, static_cast<size_t>(RecordOf(i).point.written) - 1);
                    },
                    {0, -1}},
        // The kept bytes match the SHA-256 state; the MD5 that goes on from its damaged
        // state fails at the end, and the file is fetched again from its start.
        NextRunCase{"RecordWithADamagedMd5State",
                    [](const Installation& i, Publication&) {
                      ChangeRecord(i, [](units::ResumeRecord& r) { r.point.md5State[0] ^= 1; });
                    },
                    {0, -1}},
        NextRunCase{"RecordOfTheEarlierVersion", [](const Installation& i, Publication&) { WriteEarlierRecord(i); }, {-1}},
        NextRunCase{"RecordDamaged", [](const Installation& i, Publication&) { FlipByteAt(Pair(i).record, 30); }, {-1}},
        NextRunCase{"StagedBytesShorterThanRecorded",
                    [](const Installation& i, Publication&) { fs::resize_file(Pair(i).data, 1000); }, {-1}},
        NextRunCase{"RecordGone", [](const Installation& i, Publication&) { fs::remove(Pair(i).record); }, {-1}}),
    [](const testing::TestParamInfo<NextRunCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace test_support

namespace test_support {
namespace {

// After a killed run (its lock file left behind) the clean-up keeps the pair of an entry
// still listed as it was, and removes every other pair and temporary file.
TEST(ResumeInNextRun, CleanUpAfterAKilledRunKeepsOnlyPairsOfEntriesStillListed) {
  for (bool entryChanged : {false, true}) {
    SCOPED_TRACE(entryChanged ? "entry changed" : "entry unchanged");
    TempDir serverRoot;
    Publication publication(serverRoot.Path(), Items());
    Installation installation;
    ASSERT_TRUE(RunCutAtNinetyPercent(publication, serverRoot.Path(), installation).Failed());
    ASSERT_TRUE(fs::exists(Pair(installation).record));
    // A pair of an entry the list no longer names, and a killed run's temporary file.
    const units::ResumePaths orphan = units::ResumePaths::For(installation.File("maps\\gone.pak"));
    WriteFile(orphan.data, "staged bytes of a file no longer listed");
    units::File gone;
    gone.path = "maps\\gone.pak";
    gone.size = 10'000'000;
    ASSERT_TRUE(units::SaveResumeRecord(orphan, units::ResumeRecord::For(gone, ResumePointAfter("staged byt", 800))).ok());
    const fs::path temporary = installation.Path() / "maps" / (std::string(units::kStagedFilePrefix) + "0123456789abcdef");
    WriteFile(temporary, "half a file");
    WriteFile(installation.Path() / units::kInstallLockName, "");
    if (entryChanged) {
      publication.items[0].content = NoiseBytes(2'900'000, 3);
      WriteFile(publication.root / "maps" / "world.pak.bz2", publication.Compressed(publication.items[0]));
      publication.WriteList();
    }

    TestServer healthy({.root = serverRoot.Path(), .scriptJson = Routes(Reply(R"("range": true)"))});
    RunResult result = RunUpdate(installation, healthy.Url("/"));
    EXPECT_EQ(result.status, kComplete);
    ExpectInstalled(installation, publication.items);
    ExpectRanges(BigRanges(healthy), {entryChanged ? -1 : 0}, publication.Compressed(publication.items[0]).size());
    EXPECT_TRUE(PairFiles(installation).empty());
    EXPECT_FALSE(fs::exists(temporary));
  }
}

}  // namespace
}  // namespace test_support

namespace test_support {
namespace {

// A pair left by a run that failed cleanly goes once no fetch will continue it: its file
// was found current meanwhile, or the publisher took the file out.
struct LingeringCase {
  const char* name;
  std::function<void(Installation&, Publication&)> meanwhile;
};
void PrintTo(const LingeringCase& c, std::ostream* os) { *os << c.name; }

class LingeringPair : public testing::TestWithParam<LingeringCase> {};

TEST_P(LingeringPair, IsRemovedWithoutFetchingTheFile) {
  TempDir serverRoot;
  Publication publication(serverRoot.Path(), Items());
  Installation installation;
  ASSERT_TRUE(RunCutAtNinetyPercent(publication, serverRoot.Path(), installation).Failed());
  ASSERT_FALSE(PairFiles(installation).empty());
  GetParam().meanwhile(installation, publication);

  TestServer healthy({.root = serverRoot.Path(), .scriptJson = Routes(Reply(R"("range": true)"))});
  RunResult result = RunUpdate(installation, healthy.Url("/"));
  EXPECT_EQ(result.status, kComplete);
  EXPECT_TRUE(result.boxes.empty()) << result.boxes.front().text;
  EXPECT_TRUE(BigRanges(healthy).empty());
  EXPECT_TRUE(PairFiles(installation).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LingeringPair,
    testing::Values(
        LingeringCase{"FileFoundCurrent",
                      [](Installation& i, Publication& p) { WriteFile(i.File(kBig), p.items[0].content); }},
        LingeringCase{"FileFoundCurrentAndTheRecordGone",
                      [](Installation& i, Publication& p) {
                        WriteFile(i.File(kBig), p.items[0].content);
                        fs::remove(Pair(i).record);
                      }},
        LingeringCase{"FileTakenOutOfTheList",
                      [](Installation&, Publication& p) {
                        p.removedRecord = "<removed><file path=\"maps\\world.pak\" hashes=\"" +
                                          Md5Hex(p.items[0].content) + "\"/></removed>";
                        p.items.erase(p.items.begin());
                        p.WriteList();
                      }}),
    [](const testing::TestParamInfo<LingeringCase>& info) { return std::string(info.param.name); });

// The free-space check counts only what a continued file still needs: the bytes its
// pair holds for the entry as listed now, never more than the staged file has.
TEST(ResumableBytes, CountsWhatTheFetchWillKeep) {
  units::File entry;
  entry.path = "maps\\world.pak";
  entry.size = 10'000'000;
  entry.usize = 50'000'000;
  entry.hash = units::Md5Digest{1, 2, 3};
  struct Case {
    const char* name;
    int64_t recorded;  // decoded bytes the record counts
    size_t staged;     // bytes in the data file
    bool sameEntry;    // the record describes the entry as listed
    bool withRecord;
    int64_t expected;
  };
  for (const Case& c : {Case{"as recorded", 300'000, 400'000, true, true, 300'000},
                        Case{"data shorter than recorded", 300'000, 1'000, true, true, 1'000},
                        Case{"another version's pair", 300'000, 400'000, false, true, 0},
                        Case{"data without a record", 300'000, 400'000, true, false, 0}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path target = dir.Path() / "world.pak";
    const units::ResumePaths pair = units::ResumePaths::For(target);
    WriteFile(pair.data, std::string(c.staged, 'x'));
    units::File recorded = entry;
    if (!c.sameEntry) recorded.size += 1;
    if (c.withRecord) {
      const units::ResumePoint point = ResumePointAfter(std::string(static_cast<size_t>(c.recorded), 'x'), 800);
      ASSERT_TRUE(units::SaveResumeRecord(pair, units::ResumeRecord::For(recorded, point)).ok());
    }
    EXPECT_EQ(units::ResumableBytes(target, entry), c.expected);
  }
}

}  // namespace
}  // namespace test_support
