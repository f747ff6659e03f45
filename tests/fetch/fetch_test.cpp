// Fetching against the local test server: which requests are sent for which entries,
// and what every kind of server fault leaves behind. After a fault nothing on disk may
// pass for current while it differs from the list, and the next run repairs it all.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "Units/DownloaderThread.h"
#include "Units/fetch/Fetch.h"
#include "Units/install/InstallLock.h"
#include "Units/fetch/StagedFile.h"
#include "platform/Text.h"
#include "tests/support/UpdateFixture.h"

namespace test_support {
namespace {

// Compared as whole strings with what a run reports, so a change of wording in the updater has to
// be made here too. kComplete and kUpToDate also tell apart a run that fetched something from one
// that found nothing to fetch.
constexpr const char* kComplete = "Download complete, You may start the game";
constexpr const char* kUpToDate = "All files are up to date, You may start the game";
constexpr const char* kCouldNotUpdate = "Could not update files";
constexpr const char* kCaseHint = "Path is case-sensitive - try to correct it.";

// A large entry (listed above the single-request threshold), and small ones that go
// into one batch in this order.
std::vector<Item> SampleItems() {
  // The order and the numbers matter to the tests below. Index 0 is the large entry, 1 to 3 are
  // the batch, and the fault cases compute their cut offsets from these indexes. The first listed
  // size is 9 * 1024 * 1024 + 1 = 9'437'185 although the content has just 300'000 bytes, so the
  // list alone decides how it is requested. The highest time stamp is 9, which a finished run
  // stores and which has to stay below the 100 the fault tests store.
  return {
      {.path = "Big Ä\\data.bin", .content = NoiseBytes(300'000, 1), .listedSize = 9'437'185, .timestamp = 7},
      {.path = "c d.txt", .content = NoiseBytes(40'000, 2), .timestamp = 6},
      {.path = "dir\\a.txt", .content = "alpha\n", .timestamp = 5},
      {.path = "dir\\b.txt", .content = NoiseBytes(70'000, 3), .timestamp = 9},
  };
}

// Every listed file that exists has the listed content.
void ExpectNothingWrongOnDisk(const Installation& installation, const std::vector<Item>& items) {
  // A missing file passes, because the next run sees that it is missing and fetches it. What must
  // not exist is a file with other bytes, which a quick run could take for current.
  for (const Item& item : items) {
    std::optional<std::string> bytes = ReadFile(installation.File(item.path));
    if (bytes) {
      // Comparing inside EXPECT_TRUE keeps a failure from printing both contents, which can be
      // 300'000 bytes of noise; EXPECT_EQ would print them.
      EXPECT_TRUE(*bytes == item.content) << item.path << " is on disk with other content";
    }
  }
}

// Stricter than ExpectNothingWrongOnDisk: a missing file fails as well. The ASSERT guards the
// dereference after it and leaves just this function, so the items after a missing one go
// unchecked while the calling test carries on.
void ExpectInstalled(const Installation& installation, const std::vector<Item>& items) {
  for (const Item& item : items) {
    std::optional<std::string> bytes = ReadFile(installation.File(item.path));
    ASSERT_TRUE(bytes.has_value()) << item.path << " is missing";
    EXPECT_TRUE(*bytes == item.content) << item.path << " differs";
  }
}

// A run against a healthy server over the same folder repairs the installation.
void ExpectRepairedByNextRun(const Installation& installation, const Publication& publication) {
  // Serves the same published folder through a new server without the fault. Expecting kComplete,
  // not kUpToDate, means the run must really have fetched something: a repair run that wrongly
  // took the damaged installation for current would fail here even before the contents are
  // compared.
  test_support::TestServer healthy({.root = publication.root, .scriptJson = R"({"routes": {"POST /download.php": {"batch": true}}})"});
  RunResult repair = RunUpdate(installation, healthy.Url("/"));
  EXPECT_FALSE(repair.Failed());
  EXPECT_EQ(repair.status, kComplete);
  ExpectInstalled(installation, publication.items);
}

// The requests of a server with its batch requests in list order of their first names:
// batches in flight at once reach the server in any order.
std::vector<std::string> RequestLinesBatchesSorted(const TestServer& server) {
  // Works on a copy and sorts from the first POST to the end, so the GET lines ahead of it keep
  // the order in which they arrived. Without a POST, firstPost is the end and nothing is sorted.
  std::vector<std::string> lines = RequestLines(server);
  const auto firstPost = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.starts_with("POST ");
  });
  std::sort(firstPost, lines.end());
  return lines;
}

// Takes the inside of the JSON object as text: one or more "key": value pairs, with commas between
// them supplied by the caller.
std::string Routes(const std::string& routes) { return R"({"routes": {)" + routes + "}}"; }
// The extra text goes inside the route's object right after "batch": true, so it must bring its
// own leading comma, as in , "missing": ["x.bz2"]. Left empty, the route is a plain healthy batch
// reply.
std::string BatchRoute(const std::string& extra = "") {
  return R"("POST /download.php": {"batch": true)" + extra + "}";
}

TEST(FetchFiles, FreshInstallationIsFetchedAndSecondRunFetchesNothing) {
  test_support::TempDir server_root;
  Publication publication(server_root.Path(), SampleItems());
  test_support::TestServer server({.root = server_root.Path(), .scriptJson = Routes(BatchRoute())});
  // Both runs share this folder and the server, so the second one meets what the first installed
  // and stored, and the request log keeps growing across the two.
  Installation installation;

  RunResult first = RunUpdate(installation, server.Url("/"));
  EXPECT_EQ(first.status, kComplete);
  EXPECT_EQ(first.statusTag, 6);
  EXPECT_EQ(first.outcome, units::RunOutcome::Complete);
  EXPECT_TRUE(first.done);
  EXPECT_TRUE(first.boxes.empty());
  ExpectInstalled(installation, publication.items);
  // 9 is the time stamp of dir\b.txt, the highest of the sample's 7, 6, 5 and 9.
  EXPECT_EQ(installation.StoredBits(), 9u);
  // The large entry alone at its own address, then the small ones in one batch.
  EXPECT_EQ(RequestLines(server),
            (std::vector<std::string>{"GET /files.xml", "GET /Big Ä/data.bin.bz2",
                                      "POST c d.txt.bz2*dir\\a.txt.bz2*dir\\b.txt.bz2"}));
  // The taskbar shows normal progress while fetching and none at the end.
  ASSERT_FALSE(first.taskbarCalls.empty());
  EXPECT_NE(std::find(first.taskbarCalls.begin(), first.taskbarCalls.end(), "state 2"), first.taskbarCalls.end());
  EXPECT_EQ(first.taskbarCalls.back(), "state 0");

  // The three requests of the first run plus one for the list make the 4 counted below; any file
  // fetched again would raise that number.
  RunResult second = RunUpdate(installation, server.Url("/"));
  EXPECT_EQ(second.status, kUpToDate);
  EXPECT_EQ(second.statusTag, 7);
  EXPECT_EQ(second.outcome, units::RunOutcome::UpToDate);
  EXPECT_EQ(RequestLines(server).size(), 4u);  // only the second files.xml
}

// The sizes add up in list order: 5'000'000 + 6'000'000 + 7'000'000 = 18'000'000 is still below
// the limit of 18'874'368, so d.bin joins and brings the batch to 26'000'000. That passes the
// limit and closes it, leaving e.bin to start the next one. No entry is above 9'437'184, so none
// is requested alone.
TEST(FetchFiles, BatchesCloseOnceTheirSizesPassTheLimit) {
  test_support::TempDir server_root;
  Publication publication(server_root.Path(), {
                                                  {.path = "a.bin", .content = "a", .listedSize = 5'000'000},
                                                  {.path = "b.bin", .content = "b", .listedSize = 6'000'000},
                                                  {.path = "c.bin", .content = "c", .listedSize = 7'000'000},
                                                  {.path = "d.bin", .content = "d", .listedSize = 8'000'000},
                                                  {.path = "e.bin", .content = "e", .listedSize = 1'000},
                                              });
  test_support::TestServer server({.root = server_root.Path(), .scriptJson = Routes(BatchRoute())});
  Installation installation;

  RunResult result = RunUpdate(installation, server.Url("/"));
  EXPECT_EQ(result.status, kComplete);
  ExpectInstalled(installation, publication.items);
  // Compared in sorted form because there are two batches here; the tests with a single POST can
  // compare the plain log.
  EXPECT_EQ(RequestLinesBatchesSorted(server), (std::vector<std::string>{"GET /files.xml",
                                                                        "POST a.bin.bz2*b.bin.bz2*c.bin.bz2*d.bin.bz2",
                                                                        "POST e.bin.bz2"}));
}

// A batch whose sizes add up to exactly the limit is not full yet: the next entry joins it.
TEST(FetchFiles, BatchReachingTheLimitExactlyTakesOneMoreEntry) {
  // Two entries of 9'437'184 give 18'874'368, the limit itself. b.bin still joins and makes it
  // 18'875'368, which closes the batch, so c.bin goes alone. A comparison that closed the batch on
  // reaching the limit would move b.bin into the second request.
  test_support::TempDir server_root;
  Publication publication(server_root.Path(), {
                                                  {.path = "a1.bin", .content = "a1", .listedSize = 9'437'184},
                                                  {.path = "a2.bin", .content = "a2", .listedSize = 9'437'184},
                                                  {.path = "b.bin", .content = "b", .listedSize = 1'000},
                                                  {.path = "c.bin", .content = "c", .listedSize = 1'000},
                                              });
  test_support::TestServer server({.root = server_root.Path(), .scriptJson = Routes(BatchRoute())});
  Installation installation;

  RunResult result = RunUpdate(installation, server.Url("/"));
  EXPECT_EQ(result.status, kComplete);
  ExpectInstalled(installation, publication.items);
  EXPECT_EQ(RequestLinesBatchesSorted(server),
            (std::vector<std::string>{"GET /files.xml", "POST a1.bin.bz2*a2.bin.bz2*b.bin.bz2", "POST c.bin.bz2"}));
}

// Nine mebibytes are 9 * 1024 * 1024 = 9'437'184. at.bin has exactly that and stays in the batch;
// over.bin has one byte more and gets its own GET. Their contents are a few bytes long, so the
// choice can come from nothing but the listed size. small.bin has no listed size set and is
// batched too.
TEST(FetchFiles, OnlyEntriesAboveNineMebibytesGetRequestsOfTheirOwn) {
  test_support::TempDir server_root;
  Publication publication(server_root.Path(), {
                                                  {.path = "at.bin", .content = "at limit", .listedSize = 9'437'184},
                                                  {.path = "over.bin", .content = "over", .listedSize = 9'437'185},
                                                  {.path = "small.bin", .content = "small"},
                                              });
  test_support::TestServer server({.root = server_root.Path(), .scriptJson = Routes(BatchRoute())});
  Installation installation;

  RunResult result = RunUpdate(installation, server.Url("/"));
  EXPECT_EQ(result.status, kComplete);
  ExpectInstalled(installation, publication.items);
  EXPECT_EQ(RequestLines(server), (std::vector<std::string>{"GET /files.xml", "GET /over.bin.bz2",
                                                            "POST at.bin.bz2*small.bin.bz2"}));
}

// Mixes entries whose listed size is left unset with entries listed as 0. b.txt is listed as 0 but
// has four bytes, so a 0 must not be taken as a promise that the file is empty, while d.txt really
// is empty.
TEST(FetchFiles, EntriesListedWithoutSizeAreVerifiedAndFetched) {
  test_support::TempDir server_root;
  Publication publication(server_root.Path(), {
                                                  {.path = "a.txt", .content = "first"},
                                                  {.path = "b.txt", .content = "zero", .listedSize = 0},
                                                  {.path = "c.txt", .content = "third"},
                                                  {.path = "d.txt", .content = "", .listedSize = 0},
                                              });
  test_support::TestServer server({.root = server_root.Path(), .scriptJson = Routes(BatchRoute())});
  Installation installation;
  // With an older d.txt in place, the run has to replace existing content with an empty file;
  // merely finding a file there is not enough.
  WriteFile(installation.File("d.txt"), "stale content");

  RunResult first = RunUpdate(installation, server.Url("/"));
  EXPECT_EQ(first.status, kComplete);
  ExpectInstalled(installation, publication.items);

  // Correct files are current whatever their listed size.
  RunResult check = RunUpdate(installation, server.Url("/"), /*fullCheck=*/true);
  // The full check matters here: a quick run may trust existing files without comparing them, and
  // then this would prove nothing about how a size of 0 is judged.
  EXPECT_EQ(check.status, kUpToDate);
}

// The stop is requested before the run begins, so even the list must not be asked for. Stopped is
// an outcome of its own: the run counts neither as failed nor as done.
TEST(FetchFiles, TerminationRequestedBeforeTheRunAsksNothingOfTheServer) {
  test_support::TempDir server_root;
  Publication publication(server_root.Path(), SampleItems());
  test_support::TestServer server({.root = server_root.Path(), .scriptJson = Routes(BatchRoute())});
  Installation installation;

  RunResult result = RunUpdate(installation, server.Url("/"), false, /*terminateFirst=*/true);
  // Every transfer honours the stop request, the list's too.
  EXPECT_EQ(RequestLines(server), std::vector<std::string>{});
  EXPECT_FALSE(result.Failed());
  EXPECT_FALSE(result.done);  // no end steps: the window is going away
  EXPECT_EQ(result.outcome, units::RunOutcome::Stopped);
  // An empty folder shows that a stopped run leaves no lock file, staged file or stored time stamp
  // behind.
  EXPECT_TRUE(fs::is_empty(installation.Path()));
}

// The server leaves sys\b.dat out of every batch reply. The first POST brings sys\a.dat, the
// second asks for the absent entry alone, and there is no third: after that the run gives up on it
// and shows one box.
TEST(FetchFiles, MissingEntryIsRetriedOnceThenReportedWithItsPath) {
  test_support::TempDir server_root;
  Publication publication(server_root.Path(), {{.path = "sys\\a.dat", .content = "aaa"},
                                               {.path = "sys\\b.dat", .content = "bbb"}});
  // In the raw string the two backslashes reach the script as they stand, where JSON reads them as
  // one. The name must match the one in the request, with its .bz2 ending.
  test_support::TestServer server(
      {.root = server_root.Path(), .scriptJson = Routes(BatchRoute(R"(, "missing": ["sys\\b.dat.bz2"])"))});
  Installation installation;

  RunResult result = RunUpdate(installation, server.Url("/"));
  EXPECT_TRUE(result.Failed());
  EXPECT_EQ(result.status, kCouldNotUpdate);
  EXPECT_EQ(result.statusTag, 3);
  ASSERT_EQ(result.boxes.size(), 1u);
  EXPECT_EQ(result.boxes[0].caption, "Unable to download...");
  EXPECT_EQ(result.boxes[0].text, std::string("sys/b.dat\n") + kCaseHint);
  EXPECT_EQ(RequestLines(server), (std::vector<std::string>{"GET /files.xml", "POST sys\\a.dat.bz2*sys\\b.dat.bz2",
                                                            "POST sys\\b.dat.bz2"}));
  // One missing entry does not cost the files that did arrive. Since no time stamp is stored, the
  // next run cannot take this half-finished installation for a completed one.
  EXPECT_EQ(ReadFile(installation.File("sys\\a.dat")), "aaa");
  EXPECT_FALSE(fs::exists(installation.File("sys\\b.dat")));
  EXPECT_FALSE(installation.StoredBits().has_value());
}

TEST(FetchFiles, MissingEntryDeliveredOnTheRetrySucceeds) {
  test_support::TempDir server_root;
  Publication publication(server_root.Path(), {{.path = "sys\\a.dat", .content = "aaa"},
                                               {.path = "sys\\b.dat", .content = "bbb"}});
  // The route holds a list of replies: the first POST gets a batch without sys\b.dat, the next one
  // a whole batch. The entry can therefore only arrive through the retry, and a retry that
  // succeeds must leave no box behind.
  test_support::TestServer server(
      {.root = server_root.Path(),
       .scriptJson = Routes(R"("POST /download.php": [{"batch": true, "missing": ["sys\\b.dat.bz2"]}, {"batch": true}])")});
  Installation installation;

  RunResult result = RunUpdate(installation, server.Url("/"));
  EXPECT_EQ(result.status, kComplete);
  EXPECT_TRUE(result.boxes.empty());
  ExpectInstalled(installation, publication.items);
  // The retry asks just for the entry that was missing, not for the whole batch again.
  EXPECT_EQ(RequestLines(server).back(), "POST sys\\b.dat.bz2");
}

TEST(FetchFiles, WrongDigestFailsTheFetchAndTheEntryIsFetchedAgain) {
  test_support::TempDir server_root;
  std::vector<Item> items = SampleItems();
  // Index 2 sits in the middle of the batch, so an entry follows it in the same reply and the test
  // can see whether reading goes on after the mismatch.
  items[2].listedHash = Md5Hex("something else");  // dir\a.txt
  Publication publication(server_root.Path(), items);
  Installation installation;
  {
    // The server lives in its own block, so it is gone before ExpectRepairedByNextRun starts the
    // healthy one.
    test_support::TestServer server({.root = server_root.Path(), .scriptJson = Routes(BatchRoute())});
    RunResult result = RunUpdate(installation, server.Url("/"));
    EXPECT_TRUE(result.Failed());
    EXPECT_EQ(result.status, kCouldNotUpdate);
    EXPECT_TRUE(result.HasBox("dir/a.txt", "Hashes mismatch!"));
    EXPECT_FALSE(installation.StoredBits().has_value());
    // The entries after it still arrived; the wrong one is not left to pass for current.
    EXPECT_EQ(ReadFile(installation.File("dir\\b.txt")), items[3].content);
    EXPECT_FALSE(fs::exists(installation.File("dir\\a.txt")));
  }
  // Changes the publication's own items, not the local vector it was built from. With the false
  // digest cleared, rewriting the list is enough; the published files were right from the start.
  publication.items[2].listedHash.clear();
  publication.WriteList();
  ExpectRepairedByNextRun(installation, publication);
}

// A server fault during the first run; the next run against a healthy server.
struct Fault {
  // Also used as the test's name suffix, so it must be unique in the suite and made of characters
  // GoogleTest accepts in names: letters and digits.
  const char* name;
  // The scripted routes, given the published sample (its compressed streams).
  std::function<std::string(const Publication&)> routes;
  // The box the user sees last; its text begins with boxText (libcurl's byte count
  // may follow).
  std::string boxCaption, boxText;
};

// Extends a JSON object that is still open: the caller adds the closing brace. The offset counts
// bytes of the reply's body. For example Cut("", 5, false) gives , "cut_after": 5,
// "content_length": false.
std::string Cut(const std::string& route, size_t offset, bool withLength = true) {
  return route + R"(, "cut_after": )" + std::to_string(offset) + (withLength ? "" : R"(, "content_length": false)");
}
// The reply must be a complete JSON object. The key has to name the request as the server logs it,
// with the decoded path and not the percent-encoded one, or the fault would never be met.
std::string BigRoute(const std::string& reply) { return R"("GET /Big Ä/data.bin.bz2": )" + reply; }
// Names the published stream as the body and cuts it, so what arrives before the cut is genuine
// compressed data.
std::string BigFile(size_t offset, bool withLength = true) {
  return BigRoute(Cut(R"({"body_file": "Big Ä/data.bin.bz2")", offset, withLength) + "}");
}
// Length of one item's compressed stream, by its index in SampleItems. A batch reply is the
// streams of items 1, 2 and 3 one after another, so StreamLength(p, 1) is the offset where the
// first ends and adding item 2 gives the end of the second.
size_t StreamLength(const Publication& p, size_t item) { return p.Compressed(p.items[item]).size(); }
// Cut gets an empty route because the object is already open here, and the comma it starts with
// joins the two parts.
std::string BatchCut(size_t offset, bool withLength = true) {
  return R"("POST /download.php": {"batch": true)" + Cut("", offset, withLength) + "}";
}

// Boxes show list paths with "/".
const std::string kBig = "Big Ä/data.bin";
// The hint that closes the failure box of a batch. A failed batch transfer has no single file to
// name, so the reason stands in front of it where a large file's box has the path.
const std::string kBatchBox = std::string("\n") + kCaseHint;
// Why a transfer failed, as the failure box says it after the file's path (or before
// the batch's hint).
const std::string kCut = "Transferred a partial file (transfer closed with ";
// For replies that libcurl accepts as complete although the compressed stream in them has not
// reached its end. Here the decoder has to notice, whereas kCut begins with libcurl's own error
// text.
const std::string kEndedEarly = "The server's reply ended before the file did.";

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Fault's namespace.
// Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const Fault& fault, std::ostream* os) { *os << fault.name; }

// Carries no state: each case builds its own server folder, publication and installation in the
// test body.
class FetchFault : public testing::TestWithParam<Fault> {};

// Runs once per Fault: a run against the faulty server must fail, show the expected box and leave
// no wrong file, then a healthy run must complete the installation.
TEST_P(FetchFault, LeavesNothingThatPassesForCurrentAndNextRunRepairs) {
  const Fault& fault = GetParam();
  test_support::TempDir server_root;
  Publication publication(server_root.Path(), SampleItems());
  Installation installation;
  // Every listed time stamp is older than the stored one, so the runs are quick ones that
  // trust any existing ordinary file: a partly written file left behind would stay.
  installation.SetStored(100);
  {
    // The routes are made only now, since the cut offsets depend on the compressed streams of this
    // publication. They script nothing but the faulty request; the list and the other files come
    // from the server's folder.
    test_support::TestServer server({.root = server_root.Path(), .scriptJson = Routes(fault.routes(publication))});
    RunResult result = RunUpdate(installation, server.Url("/"));
    EXPECT_TRUE(result.Failed());
    EXPECT_EQ(result.outcome, units::RunOutcome::Failed);
    EXPECT_EQ(result.status, kCouldNotUpdate);
    EXPECT_EQ(result.statusTag, 3);
    ASSERT_FALSE(result.boxes.empty());
    EXPECT_EQ(result.boxes.back().caption, fault.boxCaption);
    // Compares just the beginning because the text may go on with a byte count or a hint that the
    // case does not spell out. The last box is the one checked, as earlier ones are allowed.
    EXPECT_TRUE(result.boxes.back().text.starts_with(fault.boxText)) << result.boxes.back().text;
    ExpectNothingWrongOnDisk(installation, publication.items);
    // A failed run must leave the stored time stamp alone. The repair below thus starts from 100
    // as well, and has to fetch the absent files although their listed time stamps, 9 at most, are
    // older.
    EXPECT_EQ(installation.StoredBits(), 100u);
  }
  ExpectRepairedByNextRun(installation, publication);
}

// Cases named Large hit the GET for item 0, those named Batch the POST for items 1 to 3. The cuts
// cover the edges of a stream: before any byte, inside the four-byte bzip2 header (offset 3), in
// the middle, and one byte before the end, where the box must report exactly 1 byte remaining.
INSTANTIATE_TEST_SUITE_P(
    ServerFaults, FetchFault,
    testing::Values(
        Fault{"LargeCutBeforeBody", [](const Publication&) { return BigFile(0); }, "Unable to download...",
              kBig + "\n" + kCut},
        Fault{"LargeCutInHeader", [](const Publication&) { return BigFile(3); }, "Unable to download...",
              kBig + "\n" + kCut},
        Fault{"LargeCutInMiddle", [](const Publication& p) { return BigFile(StreamLength(p, 0) / 2); },
              "Unable to download...", kBig + "\n" + kCut},
        Fault{"LargeCutBeforeLastByte", [](const Publication& p) { return BigFile(StreamLength(p, 0) - 1); },
              "Unable to download...", kBig + "\n" + kCut + "1 bytes remaining to read)"},
        // Without a length the cut looks like a normal end of the reply.
        Fault{"LargeCutWithoutLength", [](const Publication& p) { return BigFile(StreamLength(p, 0) / 3, false); },
              "Unable to download...", kBig + "\n" + kEndedEarly},
        Fault{"LargeEmptyReply", [](const Publication&) { return BigRoute(R"({"body": ""})"); },
              "Unable to download...", kBig + "\n" + kEndedEarly},
        // An error page with a success status: its start is shown.
        Fault{"LargeNotBzip2", [](const Publication&) { return BigRoute(R"({"body": "<html>maintenance</html>"})"); },
              "Unable to download...",
              kBig + "\nThe server's reply is not a compressed file: <html>maintenance</html>"},
        Fault{"LargeHttpError", [](const Publication&) { return BigRoute(R"({"status": 404, "body": "Not found"})"); },
              "Unable to download...",
              kBig + "\nHTTP status 404\nThe server's reply is not a compressed file: Not found"},
        Fault{"BatchCutBeforeBody", [](const Publication&) { return BatchCut(0); },
              "Unable to download...", kCut},
        Fault{"BatchCutInFirstStream",
              [](const Publication& p) { return BatchCut(StreamLength(p, 1) / 2); },
              "Unable to download...", kCut},
        Fault{"BatchCutBetweenStreams",
              [](const Publication& p) { return BatchCut(StreamLength(p, 1)); },
              "Unable to download...", kCut},
        Fault{"BatchCutInLastStream",
              [](const Publication& p) {
                // The three lengths add up to the whole reply, so stopping 10 bytes short leaves
                // exactly the 10 bytes that libcurl reports. The first two streams have arrived
                // complete by then.
                return BatchCut(StreamLength(p, 1) + StreamLength(p, 2) + StreamLength(p, 3) - 10);
              },
              "Unable to download...", kCut + "10 bytes remaining to read)" + kBatchBox},
        Fault{"BatchCutWithoutLength",
              [](const Publication& p) {
                // Two whole streams and 7 bytes of the third. As no length is announced, the
                // unfinished third stream is the one sign that something is missing.
                return BatchCut(StreamLength(p, 1) + StreamLength(p, 2) + 7, false);
              },
              "Unable to download...", kEndedEarly + kBatchBox},
        Fault{"BatchNotBzip2",
              [](const Publication&) {
                // No status is given, so the text arrives as a successful reply. It is no batch of
                // streams, and the box shows the server's words in place of a transfer error.
                return R"("POST /download.php": {"body": "Service unavailable"})";
              },
              "Unable to download...", "Service unavailable" + kBatchBox},
        Fault{"BatchHttpError",
              [](const Publication&) {
                // With an error status the box starts with the status and then shows the server's
                // text, unlike the case above, where the text comes first.
                return R"("POST /download.php": {"status": 500, "body": "Internal error"})";
              },
              "Unable to download...", "The server answered with HTTP status 500.\nInternal error"},
        Fault{"BatchMissingTwice",
              [](const Publication&) {
                // The same reply answers each POST, so the retry lacks the entry too. This time
                // the file is known, and the box names its path ahead of the hint.
                return R"("POST /download.php": {"batch": true, "missing": ["dir\\a.txt.bz2"]})";
              },
              "Unable to download...", "dir/a.txt" + kBatchBox}),
    [](const testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

// Plants what a killed run can leave behind: staged files in the root, in a folder the list uses
// and in one it does not, and a lock file that nobody holds. The run must get past the lock, so
// its mere existence cannot count as another updater at work.
TEST(FetchFiles, StagedFilesOfAKilledRunAreRemovedByTheNextRun) {
  test_support::TempDir server_root;
  Publication publication(server_root.Path(), {{.path = "a.txt", .content = "a"}, {.path = "sub\\b.txt", .content = "b"}});
  test_support::TestServer server({.root = server_root.Path(), .scriptJson = Routes(BatchRoute())});
  Installation installation;
  // Built from the updater's own prefix, so the test follows if the prefix changes.
  const std::string stale = std::string(units::kStagedFilePrefix) + "0123456789abcdef";
  WriteFile(installation.Path() / stale, "half a file");
  WriteFile(installation.Path() / "sub" / stale, "another half");
  WriteFile(installation.Path() / "other" / stale, "in a folder the list does not name");
  WriteFile(installation.Path() / units::kInstallLockName, "");  // the killed run never removed it

  RunResult result = RunUpdate(installation, server.Url("/"));
  EXPECT_EQ(result.status, kComplete);
  EXPECT_FALSE(fs::exists(installation.Path() / stale));
  EXPECT_FALSE(fs::exists(installation.Path() / "sub" / stale));
  EXPECT_TRUE(fs::exists(installation.Path() / "other" / stale));  // only the list's folders are searched
  ExpectInstalled(installation, publication.items);
  // The lock file goes at the end of the run even though it was there before the run started.
  EXPECT_FALSE(fs::exists(installation.Path() / units::kInstallLockName));
}

TEST(FetchFiles, FilesThatDoNotFitOnTheDiskAreNotFetched) {
  test_support::TempDir server_root;
  // Two files of 2^60 bytes need 2^61 = 2'305'843'009'213'693'952 bytes together, which still fits
  // in int64_t. In units of a million bytes, rounded up, that is the 2305843009214 MB expected
  // below, so the figure also proves that both entries are counted.
  constexpr int64_t kHuge = int64_t{1} << 60;  // more than any disk here
  Publication publication(server_root.Path(), {{.path = "a.txt", .content = "a", .usize = kHuge},
                                               {.path = "b.txt", .content = "b", .usize = kHuge}});
  test_support::TestServer server({.root = server_root.Path(), .scriptJson = Routes(BatchRoute())});
  Installation installation;
  WriteFile(installation.File("a.txt"), "installed");

  // A full check, so that the existing a.txt is compared and counted among the files to fetch; the
  // total below needs both.
  RunResult result = RunUpdate(installation, server.Url("/"), /*fullCheck=*/true);
  EXPECT_TRUE(result.Failed());
  EXPECT_EQ(result.outcome, units::RunOutcome::Failed);
  EXPECT_EQ(result.status, kCouldNotUpdate);
  ASSERT_EQ(result.boxes.size(), 1u);
  EXPECT_EQ(result.boxes[0].caption, "Unable to download...");
  EXPECT_TRUE(result.boxes[0].text.starts_with("Not enough free space: 2305843009214 MB needed, ")) << result.boxes[0].text;
  EXPECT_TRUE(result.boxes[0].text.ends_with(" MB free.")) << result.boxes[0].text;
  // The space check comes after the list has been read and before any file is requested, which is
  // why the installed a.txt is untouched.
  EXPECT_EQ(RequestLines(server), std::vector<std::string>{"GET /files.xml"});
  EXPECT_EQ(ReadFile(installation.File("a.txt")), "installed");
}

// A small stream that decodes to far more than its entry's listed size: the fetch stops
// there, the installed file stays, and a list that tells the truth repairs it.
TEST(FetchFiles, DecompressionBombIsStoppedAtItsListedSize) {
  // The content is 64 << 20 = 67'108'864 zero bytes, which compress to very little, while the list
  // describes a file of 5 bytes with the digest of "small". The box must name the size, not the
  // digest, which shows that decoding stops at the limit instead of running on to a final hash
  // comparison.
  test_support::TempDir server_root;
  Publication publication(server_root.Path(), {{.path = "bomb.bin", .content = std::string(64 << 20, '\0'), .usize = 5,
                                                .listedHash = Md5Hex("small")}});
  test_support::TestServer server({.root = server_root.Path(), .scriptJson = Routes(BatchRoute())});
  Installation installation;
  installation.SetStored(100);
  // "older" has 5 bytes, just like the listed size, so only its digest gives it away. That takes
  // the full check: with 100 stored, a quick run would trust the file and fetch nothing.
  WriteFile(installation.File("bomb.bin"), "older");

  RunResult result = RunUpdate(installation, server.Url("/"), /*fullCheck=*/true);
  EXPECT_TRUE(result.Failed());
  EXPECT_TRUE(result.HasBox("bomb.bin", "File larger than listed (5 bytes)!"));
  EXPECT_EQ(ReadFile(installation.File("bomb.bin")), "older");
  EXPECT_EQ(installation.StoredBits(), 100u);
  // Nothing but the installed file and data.dat: no staged file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(installation.Path()), fs::directory_iterator()), 2);
}

TEST(FetchFiles, GameFolderThatCannotBeCreatedIsReportedAndFetchingGoesOn) {
  test_support::TempDir server_root;
  Publication publication(server_root.Path(), {{.path = "a.txt", .content = "a"}});
  test_support::TestServer server({.root = server_root.Path(), .scriptJson = Routes(BatchRoute())});
  Installation installation;
  WriteFile(installation.Path() / "blocker", "a file where the game folder should be");

  // The last argument is the game's path, whose folder the run has to create. "blocker" is an
  // ordinary file, so no folder can be made there; the failure is shown in a box but does not make
  // the run fail, and a.txt still arrives.
  RunResult result = RunUpdate(installation, server.Url("/"), false, false, "blocker\\game.exe");
  ASSERT_FALSE(result.boxes.empty());
  EXPECT_EQ(result.boxes[0].text, "Nie utworzono dla run_custom");
  EXPECT_EQ(result.boxes[0].caption, "");
  EXPECT_EQ(result.boxes[0].icon, platform::MbIcon::Error);
  EXPECT_EQ(ReadFile(installation.File("a.txt")), "a");
  EXPECT_EQ(result.status, kComplete);
}

// "Bin" exists and the game path says "bin", so the run must find the existing folder regardless
// of case and create just x64 inside it.
TEST(FetchFiles, GameFolderIsCreatedReusingFoldersDifferingInCase) {
  test_support::TempDir server_root;
  Publication publication(server_root.Path(), {{.path = "a.txt", .content = "a"}});
  test_support::TestServer server({.root = server_root.Path(), .scriptJson = Routes(BatchRoute())});
  Installation installation;
  fs::create_directories(installation.Path() / "Bin");

  RunResult result = RunUpdate(installation, server.Url("/"), false, false, "bin\\x64\\game.exe");
  EXPECT_TRUE(result.boxes.empty());
  EXPECT_TRUE(fs::is_directory(installation.Path() / "Bin" / "x64"));
  // Tells the two names apart only on a case-sensitive file system.
  EXPECT_FALSE(fs::exists(installation.Path() / "bin"));
}

// Files that exist under another letter case are replaced where they are, in a batch that
// also creates new files in the same folders (each folder is read once for the phase).
TEST(FetchFiles, FilesDifferingInCaseAreReplacedWhereTheyAre) {
  test_support::TempDir server_root;
  Publication publication(server_root.Path(), {{.path = "data\\one.txt", .content = "new one"},
                                               {.path = "data\\three.txt", .content = "three"},
                                               {.path = "data\\two.txt", .content = "new two"}});
  test_support::TestServer server({.root = server_root.Path(), .scriptJson = Routes(BatchRoute())});
  Installation installation;
  // The folder and both old files differ in case from the list, while data\three.txt is new. The
  // replaced files must keep the names they have on disk, and the new one must land in "Data"
  // under its listed name.
  WriteFile(installation.Path() / "Data" / "One.TXT", "old one");
  WriteFile(installation.Path() / "Data" / "TWO.txt", "old two");

  RunResult result = RunUpdate(installation, server.Url("/"));
  EXPECT_EQ(result.status, kComplete);
  EXPECT_TRUE(result.boxes.empty());
  EXPECT_EQ(ReadFile(installation.Path() / "Data" / "One.TXT"), "new one");
  EXPECT_EQ(ReadFile(installation.Path() / "Data" / "TWO.txt"), "new two");
  EXPECT_EQ(ReadFile(installation.Path() / "Data" / "three.txt"), "three");
  EXPECT_FALSE(fs::exists(installation.Path() / "data"));
  // The full listing catches what the single reads above cannot: a second copy such as one.txt
  // beside One.TXT, or a staged file left over. The sort is by byte value, so capitals come before
  // small letters.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(installation.Path() / "Data")) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"One.TXT", "TWO.txt", "three.txt"}));
}

// The folder failure ends the run with a failure, seen through the headless updater. A
// file in the way that the list still names stays (an obsolete one is replaced).
TEST(CreateFolders, FolderThatCannotBeCreatedIsReportedAndEndsTheRun) {
  test_support::TempDir server_root;
  Publication publication(server_root.Path(), {{.path = "blocker", .content = "a file where a folder should be"},
                                               {.path = "blocker\\x.txt", .content = "x"}});
  test_support::TestServer server({.root = server_root.Path(), .scriptJson = Routes(BatchRoute())});
  test_support::TempDir installation;
  // Same content as listed, so "blocker" itself is current. The list also names blocker\x.txt,
  // which needs a folder at that very place, and the two cannot both exist.
  installation.Write("blocker", "a file where a folder should be");
  std::string command = std::string(UPDATER_PROGRAM) + " --address " + server.Url("/") + " --dir " +
                        installation.Path().string() + " > " + (installation.Path() / "out.txt").string();
  // std::system returns a wait status, not an exit code, so it has to be taken apart with the
  // macros below. A non-zero code alone proves little, since a shell that cannot start the program
  // returns one too; the box text searched for in out.txt shows that the updater ran and why it
  // stopped.
  int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
  // The folder and the system's reason.
  EXPECT_NE(installation.Read("out.txt").find("box: " + std::to_string(EEXIST) + " | " +
                                              (installation.Path() / "blocker").string() + ": File exists\n"),
            std::string::npos)
      << installation.Read("out.txt");
  // The run ends between reading the list and requesting the first file.
  EXPECT_EQ(RequestLines(server), std::vector<std::string>{"GET /files.xml"});
  EXPECT_EQ(installation.Read("blocker"), "a file where a folder should be");
  // One file name with a backslash in it, not a file inside a folder: here only "/" separates path
  // parts.
  EXPECT_FALSE(fs::exists(installation.Path() / ".lock\\update"));
}

TEST(PerFileAddress, EncodesUtf8AndKeepsFolderSeparators) {
  // The separator "\" becomes "/" and .bz2 is added; other characters outside letters, digits and
  // - _ . ~ are encoded byte by byte, so "ü" becomes its two UTF-8 bytes %C3%BC. A "%" already in
  // the name becomes %25, which keeps a%2Fb from turning into a folder separator on the server.
  struct Case {
    std::string path;
    std::string expected;
  } cases[] = {
      {"system\\My Files\\a.dat", "http://h/base/system/My%20Files/a.dat.bz2"},
      {"bin\\Launcher.exe", "http://h/base/bin/Launcher.exe.bz2"},
      {"Dür\\naïve-file_~.txt", "http://h/base/D%C3%BCr/na%C3%AFve-file_~.txt.bz2"},
      {"a%2Fb&c=d+e#f?.bin", "http://h/base/a%252Fb%26c%3Dd%2Be%23f%3F.bin.bz2"},
  };
  for (const Case& c : cases) EXPECT_EQ(units::PerFileAddress("http://h/base/", c.path), c.expected);
}

TEST(CreateFolders, CreatesNestedFoldersAndReusesThoseDifferingInCase) {
  Installation installation;
  fs::create_directories(installation.Path() / "Data");
  std::vector<units::File> files(3);
  files[0].path = "data\\maps\\x.bin";
  files[1].path = "data\\sounds\\deep\\y.ogg";
  files[2].path = "top.txt";
  // A fourth entry with no path set, which must be passed over without an error.
  files.emplace_back();
  ASSERT_TRUE(units::CreateFolders(installation.Path().string(), files).ok());
  EXPECT_TRUE(fs::is_directory(installation.Path() / "Data" / "maps"));
  EXPECT_TRUE(fs::is_directory(installation.Path() / "Data" / "sounds" / "deep"));
  EXPECT_FALSE(fs::exists(installation.Path() / "data"));
}

// The installation is a subfolder of a temporary one, so anything that escapes from it lands where
// the test can see it. The second path starts inside: "ok\.." leads back to the installation and
// the next ".." out of it, so looking at the first part alone would not be enough.
TEST(CreateFolders, NeverCreatesAnythingOutsideTheInstallation) {
  test_support::TempDir outer;
  fs::create_directories(outer.Path() / "install");
  std::vector<units::File> files(3);
  files[0].path = "..\\escaped\\x.bin";
  files[1].path = "ok\\..\\..\\escaped2\\y.bin";
  // An absolute path that points into the outer folder, where the count below sees it.
  files[2].path = outer.Path().string() + "\\abs\\z.bin";
  // Such paths do not make the call fail: it reports success and must simply create nothing
  // outside.
  ASSERT_TRUE(units::CreateFolders((outer.Path() / "install").string(), files).ok());
  EXPECT_FALSE(fs::exists(outer.Path() / "escaped"));
  EXPECT_FALSE(fs::exists(outer.Path() / "escaped2"));
  // The one entry counted is "install" itself. The count also covers "abs" and any oddly named
  // folder that the two checks above would miss.
  EXPECT_EQ(std::distance(fs::directory_iterator(outer.Path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace test_support
