// The update-list transfer against a real local server: the header handler, the memory
// sink's size text and bars, redirects, HTTP error replies, the size bound, a stalled and
// an unreachable server; and the size and speed text rules.
#include "Units/fetch/ListDownload.h"

#include <gtest/gtest.h>

#include <cmath>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "Units/fetch/Transfer.h"
#include "Units/trust/Signature.h"
#include "tests/support/EngineHost.h"
#include "tests/support/TestServer.h"
#include "tests/support/StatusTag.h"

namespace units {
namespace {

using test_support::StatusTag;

using test_support::HexBytes;
using test_support::TestServer;

constexpr const char* kUpToDate = "All files are up to date, You may start the game";

// A valid list without entries, padded with a comment to exactly `size` bytes.
std::string PaddedEmptyList(size_t size) {
  std::string head = "<files><!--", tail = "--></files>";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// {"routes": {"/files.xml": REPLY}} with the body given as bytes.
std::string ListRoute(const std::string& body, const std::string& extra = "") {
  return R"({"routes": {"/files.xml": {"body_hex": ")" + HexBytes(body) + "\"" + extra + "}}}";
}

// The same for a body too large for the command line: it is served from list.xml in the
// server's folder.
std::string ListFileRoute(const test_support::TempDir& root, const std::string& body,
                          const std::string& extra = "") {
  root.Write("list.xml", body);
  return R"({"routes": {"/files.xml": {"body_file": "list.xml")" + extra + "}}}";
}

class TransferTest : public ::testing::Test {
 protected:
  void RunAgainst(const TestServer& server) {
    host.window.speedStatus.onCaption = [this](const std::string& c) {
      if (!c.empty()) speedTexts.push_back(c);
    };
    auto run = host.MakeRun(server.Url("/"));
    host.RunToEnd(*run);
  }

  std::vector<engine_test::EngineHost::SizeShown> NonEmptySizes() const {
    std::vector<engine_test::EngineHost::SizeShown> out;
    for (const auto& s : host.sizeCaptions) {
      if (!s.text.empty()) out.push_back(s);
    }
    return out;
  }

  std::vector<std::string> Boxes() const {
    std::vector<std::string> out;
    for (const auto& b : host.desktop.Boxes()) out.push_back(b.caption + " | " + b.text);
    return out;
  }

  engine_test::EngineHost host;
  std::vector<std::string> speedTexts;
};

TEST_F(TransferTest, ContentLengthSetsBothBarsAndTheSizeTextFollowsTheBuffer) {
  test_support::TempDir root;
  TestServer server({.root = root.Path(), .scriptJson = ListFileRoute(root, PaddedEmptyList(1'500'000))});
  RunAgainst(server);

  auto sizes = NonEmptySizes();
  ASSERT_FALSE(sizes.empty());
  for (const auto& s : sizes) {
    // The header was applied before the first block: both bars run to the announced
    // length, and each block moves both to the bytes received so far.
    EXPECT_EQ(s.fileMax, 1'500'000);
    EXPECT_EQ(s.totalMax, 1'500'000);
    EXPECT_EQ(s.filePosition, s.totalPosition);
    char expected[64];
    std::snprintf(expected, sizeof expected, "%.1f MB of 1.5 MB", static_cast<double>(s.filePosition) * 0.000001);
    EXPECT_EQ(s.text, expected);
  }
  EXPECT_EQ(sizes.back().text, "1.5 MB of 1.5 MB");
  EXPECT_EQ(sizes.back().filePosition, 1'500'000);

  ASSERT_FALSE(speedTexts.empty());
  std::regex speed(R"(^(\d+ B/s|\d+ KB/s|\d+\.\d MB/s)$)");
  for (const auto& t : speedTexts) EXPECT_TRUE(std::regex_match(t, speed)) << t;

  EXPECT_TRUE(Boxes().empty());
  EXPECT_EQ(host.window.lblStatus.Caption(), kUpToDate);
}

// Without a Content-Length the bars keep the maximum they had, and the size text shows
// that maximum; a lower-case header is not recognised.
TEST_F(TransferTest, WithoutARecognisedLengthTheBarsKeepTheirMaximum) {
  const std::string list = PaddedEmptyList(300'000);
  struct Case {
    const char* name;
    std::string extra;
  } cases[] = {
      {"no header", R"(, "content_length": false)"},
      {"lower case", R"(, "content_length": false, "headers": [["content-length", "300000"]])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_test::EngineHost local;
    test_support::TempDir root;
    TestServer server({.root = root.Path(), .scriptJson = ListFileRoute(root, list, c.extra)});
    local.window.file_progress.SetMax(777);
    local.window.total_progress.SetMax(2'000'000);
    auto run = local.MakeRun(server.Url("/"));
    local.RunToEnd(*run);

    std::vector<engine_test::EngineHost::SizeShown> sizes;
    for (const auto& s : local.sizeCaptions) {
      if (!s.text.empty()) sizes.push_back(s);
    }
    ASSERT_FALSE(sizes.empty());
    for (const auto& s : sizes) {
      EXPECT_EQ(s.fileMax, 777);
      EXPECT_EQ(s.totalMax, 2'000'000);
      EXPECT_TRUE(s.text.ends_with(" MB of 2.0 MB")) << s.text;
    }
    EXPECT_EQ(sizes.back().text, "0.3 MB of 2.0 MB");
    EXPECT_EQ(sizes.back().totalPosition, 300'000);
    EXPECT_EQ(local.window.lblStatus.Caption(), kUpToDate);
  }
}

// Redirects are followed, so that a site that moved still reaches the launchers stamped
// with its old address; but only so far, and only to web addresses.
TEST_F(TransferTest, RedirectsAreFollowedWithinTheirLimits) {
  // "/files.xml" -> "/r1" -> ... -> "/r<hops-1>" -> "/real.xml"
  auto chain = [](int hops, const std::string& status) {
    std::string routes;
    for (int i = 0; i < hops; ++i) {
      const std::string from = i == 0 ? "/files.xml" : "/r" + std::to_string(i);
      const std::string to = i + 1 == hops ? "/real.xml" : "/r" + std::to_string(i + 1);
      routes += "\"" + from + "\": {\"redirect\": \"" + to + "\", \"status\": " + status + ", \"body\": \"Moved\"}, ";
    }
    return routes;
  };
  struct Case {
    const char* name;
    std::string routes;
    std::string box;  // the one box's start, "" for none
    bool reachesTheList;
  } cases[] = {
      {"one 302", chain(1, "302"), "", true},
      {"one 301", chain(1, "301"), "", true},
      {"five hops", chain(5, "307"), "", true},
      {"a relative target", R"("/files.xml": {"redirect": "real.xml", "status": 301, "body": "Moved"}, )", "", true},
      {"six hops", chain(6, "302"), "Unable to download... | files.xml: Number of redirects hit maximum amount", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_test::EngineHost local;
    TestServer server({.root = {}, .scriptJson = R"({"routes": {)" + c.routes + R"("/real.xml": {"body": "<files/>"}}})"});
    auto run = local.MakeRun(server.Url("/"));
    local.RunToEnd(*run);
    std::vector<std::string> boxes;
    for (const auto& b : local.desktop.Boxes()) boxes.push_back(b.caption + " | " + b.text);
    if (c.box.empty()) {
      EXPECT_TRUE(boxes.empty()) << boxes.front();
      EXPECT_EQ(run->Outcome(), RunOutcome::UpToDate);
    } else {
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_TRUE(boxes[0].starts_with(c.box)) << boxes[0];
      EXPECT_EQ(run->Outcome(), RunOutcome::Failed);
      EXPECT_EQ(local.window.lblStatus.Caption(), "Could not update files");
    }
    bool reached = false;
    for (const auto& r : server.Requests()) reached |= r.path == "/real.xml";
    EXPECT_EQ(reached, c.reachesTheList);
  }
}

// A redirect to anything but a web address is refused before anything is asked of it, and
// the box names where it led (as libcurl reads the target: the scheme in lower case).
TEST_F(TransferTest, RedirectsToOtherSchemesAreRefusedWithABoxNamingTheTarget) {
  struct Case {
    const char* location;
    std::string box;
  } cases[] = {
      {"file:///etc/hostname", "redirect from http to file refused: file:///etc/hostname"},
      {"FTP://127.0.0.1/files.xml", "redirect from http to ftp refused: ftp://127.0.0.1/files.xml"},
      {"gopher://127.0.0.1/1files.xml", "redirect from http to gopher refused: gopher://127.0.0.1/1files.xml"},
      {"dict://127.0.0.1/d:files", "redirect from http to dict refused: dict://127.0.0.1/d:files"},
      {" scp://127.0.0.1/files.xml", "redirect from http to scp refused: scp://127.0.0.1/files.xml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    engine_test::EngineHost local;
    TestServer server({.root = {},
                       .scriptJson = R"({"routes": {"/files.xml": {"redirect": ")" + std::string(c.location) +
                                     R"(", "body": "Moved"}}})"});
    auto run = local.MakeRun(server.Url("/"));
    local.RunToEnd(*run);
    std::vector<std::string> boxes;
    for (const auto& b : local.desktop.Boxes()) boxes.push_back(b.caption + " | " + b.text);
    EXPECT_EQ(boxes, std::vector<std::string>{"Unable to download... | files.xml: " + c.box});
    EXPECT_EQ(run->Outcome(), RunOutcome::Failed);
    EXPECT_EQ(server.Requests().size(), 1u);
  }
}

// A reply whose status says it failed is no list, whatever its body looks like: a box
// names the status and the run ends with its end steps.
TEST_F(TransferTest, HttpErrorStatusFailsTheRunWithABoxNamingIt) {
  struct Case {
    int status;
    std::string body;
  } cases[] = {
      {404, "Not found"},
      {500, "<html><body"},
      {503, "<files/>"},  // a maintenance page with an empty root is no "up to date"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    engine_test::EngineHost local;
    TestServer server({.root = {},
                       .scriptJson = ListRoute(c.body, ", \"status\": " + std::to_string(c.status))});
    auto run = local.MakeRun(server.Url("/"));
    local.RunToEnd(*run);
    std::vector<std::string> boxes;
    for (const auto& b : local.desktop.Boxes()) boxes.push_back(b.caption + " | " + b.text);
    EXPECT_EQ(boxes, std::vector<std::string>{"Unable to download... | files.xml: HTTP status " +
                                              std::to_string(c.status)});
    EXPECT_TRUE(local.desktop.Errors().empty());
    EXPECT_EQ(local.window.lblStatus.Caption(), "Could not update files");
    EXPECT_EQ(run->Outcome(), RunOutcome::Failed);
    EXPECT_TRUE(local.window.StartBtn.Enabled());
    EXPECT_TRUE(local.window.FullCheckBtn.Enabled());
  }
}

// A list without end would take all memory: past its bound the transfer stops.
TEST_F(TransferTest, ListLargerThanItsBoundFailsWithABox) {
  test_support::TempDir root;
  const std::string list = PaddedEmptyList(3 << 20);
  for (bool withLength : {true, false}) {
    SCOPED_TRACE(withLength);
    engine_test::EngineHost local;
    TestServer server({.root = root.Path(),
                       .scriptJson = ListFileRoute(root, list, withLength ? "" : ", \"content_length\": false")});
    DownloadSettings settings = local.window.Settings(server.Url("/"), "", false);
    settings.installDir = local.installDir;
    settings.listLimit = 1 << 20;
    auto run = local.MakeRun(settings);
    local.RunToEnd(*run);
    std::vector<std::string> boxes;
    for (const auto& b : local.desktop.Boxes()) boxes.push_back(b.caption + " | " + b.text);
    EXPECT_EQ(boxes, std::vector<std::string>{"Unable to download... | files.xml is larger than 1 MiB."});
    EXPECT_EQ(local.window.lblStatus.Caption(), "Could not update files");
    EXPECT_EQ(run->Outcome(), RunOutcome::Failed);
  }
}

// A server that stops sending fails the transfer once nothing arrived for the stall
// limit (60 seconds in use; one here).
TEST_F(TransferTest, StalledServerFailsAsATransferFailure) {
  TestServer server({.root = {}, .scriptJson = R"({"routes": {"/files.xml": {"delay": 30, "body": "<files/>"}}})"});
  DownloadSettings settings = host.window.Settings(server.Url("/"), "", false);
  settings.installDir = host.installDir;
  settings.limits.stallSeconds = 1;
  auto run = host.MakeRun(settings);
  host.RunToEnd(*run);
  // libcurl's reason, then its detail.
  const std::vector<std::string> boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_TRUE(boxes[0].starts_with("Unable to download... | files.xml: Timeout was reached (Operation too slow."))
      << boxes[0];
  EXPECT_EQ(host.window.lblStatus.Caption(), "Could not update files");
  EXPECT_EQ(run->Outcome(), RunOutcome::Failed);
  EXPECT_TRUE(host.window.StartBtn.Enabled());
}

// A server that keeps the list or its signature coming, however slowly, or sends a
// signature without end, does not hold the run: each is given up with a box that says
// what happened. Without these bounds every case here would end in a run that took the
// reply whole (the trickles end after 10 to 15 seconds).
TEST_F(TransferTest, SlowAndEndlessRepliesOfTheListAndItsSignatureAreGivenUp) {
  const std::string list = PaddedEmptyList(30);
  struct Case {
    const char* name;
    std::string listReply, signatureReply;  // route objects
    std::function<void(TransferLimits&)> limit;
    std::string boxStart, boxEnd;
  } cases[] = {
      {"a list at 2 bytes a second", R"({"body_hex": ")" + HexBytes(list) + R"(", "trickle": [2, 1]})", "",
       [](TransferLimits& l) {
         l.listMinimumRate = 100;
         l.listRateGrace = std::chrono::seconds(2);
       },
       "Unable to download... | files.xml: the server sent ",
       " seconds, slower than 100 bytes a second; the transfer was stopped"},
      {"a list that takes too long", R"({"body_hex": ")" + HexBytes(list) + R"(", "trickle": [3, 1]})", "",
       [](TransferLimits& l) {
         l.listMinimumRate = 0;
         l.listTimeLimit = std::chrono::seconds(2);
       },
       "Unable to download... | files.xml: the transfer took longer than 2 seconds and was stopped", ""},
      {"a signature at 2 bytes a second", R"({"body": "<files/>"})", R"({"body": "01234567890123456789", "trickle": [2, 1]})",
       [](TransferLimits& l) { l.signatureTimeLimit = std::chrono::seconds(2); },
       "Unable to download... | files.xml.minisig: the transfer took longer than 2 seconds and was stopped", ""},
      {"a signature without end", R"({"body": "<files/>"})", R"({"stream_bytes": 10000000000000})",
       [](TransferLimits& l) { l.signatureTimeLimit = std::chrono::seconds(20); },
       "Update list not trusted | files.xml.minisig is no valid signature: the signature file is too large. Nothing "
       "was changed.",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_test::EngineHost local;
    std::string routes = R"({"routes": {"/files.xml": )" + c.listReply;
    if (!c.signatureReply.empty()) routes += R"(, "/files.xml.minisig": )" + c.signatureReply;
    TestServer server({.root = {}, .scriptJson = routes + "}}"});
    DownloadSettings settings = local.window.Settings(server.Url("/"), "", false);
    settings.installDir = local.installDir;
    if (!c.signatureReply.empty()) settings.publicKey = PublicKeyOf(GenerateSecretKey());
    c.limit(settings.limits);
    auto run = local.MakeRun(settings);
    local.RunToEnd(*run);
    std::vector<std::string> boxes;
    for (const auto& b : local.desktop.Boxes()) boxes.push_back(b.caption + " | " + b.text);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].starts_with(c.boxStart)) << boxes[0];
    EXPECT_TRUE(boxes[0].ends_with(c.boxEnd)) << boxes[0];
    EXPECT_EQ(run->Outcome(), RunOutcome::Failed);
    EXPECT_EQ(local.window.lblStatus.Caption(), "Could not update files");
  }
}

// The box says why (the list's name, libcurl's and the system's reason); the bars stay
// empty beside "Could not update files", and both buttons come back.
TEST_F(TransferTest, UnreachableServerReportsTheFailureAndRunsTheEndSteps) {
  auto run = host.MakeRun("http://127.0.0.1:" + std::to_string(test_support::UnusedPort()) + "/");
  host.RunToEnd(*run);

  auto boxes = host.desktop.Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].caption, "Unable to download...");
  EXPECT_EQ(boxes[0].text, "files.xml: Couldn't connect to server: Connection refused");
  EXPECT_EQ(boxes[0].icon, platform::MbIcon::Error);

  const auto& w = host.window;
  EXPECT_EQ(w.lblStatus.Caption(), "Could not update files");
  EXPECT_EQ(w.lblStatus.Tag(), StatusTag(StatusTextId::CouldNotUpdate));
  EXPECT_EQ(w.file_progress.Position(), 0);
  EXPECT_EQ(w.file_progress.Max(), 1);
  EXPECT_EQ(w.total_progress.Position(), 0);
  EXPECT_EQ(w.total_progress.Max(), 1);
  EXPECT_FALSE(w.downloadStatus.Visible());
  EXPECT_FALSE(w.speedStatus.Visible());
  EXPECT_EQ(w.downloadStatus.Caption(), "");
  EXPECT_EQ(w.speedStatus.Caption(), "");
  EXPECT_TRUE(w.StartBtn.Enabled());
  EXPECT_TRUE(w.FullCheckBtn.Enabled());
  ASSERT_FALSE(host.taskbar->calls.empty());
  EXPECT_EQ(host.taskbar->calls.back(), "state 0");
  EXPECT_TRUE(host.desktop.Errors().empty());
}

// The server's certificate is checked: a self-signed one, even for the right address,
// fails the transfer before any request is sent, with a box that says why.
TEST_F(TransferTest, UntrustedCertificateFailsTheTransfer) {
  test_support::TempDir keys;
  const auto cert = keys.Path() / "cert.pem", key = keys.Path() / "key.pem";
  const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                              "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                              key.string() + "' -out '" + cert.string() + "' 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << "openssl could not make a certificate";
  TestServer server({.root = {}, .scriptJson = ListRoute("<files/>")}, {.certificate = cert, .key = key});
  ASSERT_TRUE(server.Url("/").starts_with("https://"));
  RunAgainst(server);

  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_TRUE(Boxes()[0].starts_with(
      "Unable to download... | files.xml: the server's certificate is not trusted by this system. "))
      << Boxes()[0];
  EXPECT_EQ(host.window.lblStatus.Caption(), "Could not update files");
  EXPECT_TRUE(server.Requests().empty());
}

TEST(SpeedTextTest, ChoosesTheUnitByDecimalThresholds) {
  struct Case {
    double bytesPerSecond;
    const char* text;
  } cases[] = {
      {0, "0 B/s"},
      {1500 / 2.0, "750 B/s"},
      {999.4, "999 B/s"},
      {999.6, "1000 B/s"},  // still below 1000, rounded by the format
      {1000, "1 KB/s"},
      {999'999, "1000 KB/s"},
      {2'500'000 / 2.0, "1.2 MB/s"},  // one million and more is shown in MB
      {1'000'000, "1.0 MB/s"},
      {5'000'000 / 2.0, "2.5 MB/s"},
      {123'456'789, "123.5 MB/s"},
  };
  for (const Case& c : cases) EXPECT_EQ(SpeedText(c.bytesPerSecond), c.text) << c.bytesPerSecond;

  // Not a number: the megabyte form.
  EXPECT_TRUE(SpeedText(std::numeric_limits<double>::quiet_NaN()).ends_with(" MB/s"));
}

TEST(SizeTextTest, ShowsBothAmountsInDecimalMegabytes) {
  struct Case {
    int64_t received, expected;
    const char* text;
  } cases[] = {
      {760'000, 1'500'000, "0.8 MB of 1.5 MB"},
      {0, 0, "0.0 MB of 0.0 MB"},
      {1'500'000, 1'500'000, "1.5 MB of 1.5 MB"},
      {49'999, 100, "0.0 MB of 0.0 MB"},
      {50'001, 2'000'000, "0.1 MB of 2.0 MB"},
      {12'345'678'901, 12'345'678'901, "12345.7 MB of 12345.7 MB"},
  };
  for (const Case& c : cases) EXPECT_EQ(ListSizeText(c.received, c.expected), c.text);
}

}  // namespace
}  // namespace units
