// The update list asked for conditionally and taken compressed, in whole runs against the
// local test server: an unchanged list costs one 304 and nothing else, a changed one is
// fetched and kept, a kept list changed on disk is fetched again, servers that ignore
// validators or know none work as before, gzip and identity install the same, a reply
// that decodes huge stops at the list's bound, and a signed list and its signature are
// asked for at once and checked from the keep as if just fetched.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Units/fetch/Transfer.h"
#include "Units/install/StateCache.h"
#include "Units/trust/KeptList.h"
#include "Units/trust/Signature.h"
#include "Units/trust/SignedTime.h"
#include "platform/digest/Sha256.h"
#include "tests/support/UpdateFixture.h"

namespace units {
namespace {

namespace fs = std::filesystem;
using test_support::Installation;
using test_support::Item;
using test_support::Publication;
using test_support::TempDir;
using test_support::TestServer;

constexpr char kUpToDate[] = "All files are up to date, You may start the game";

// A server for the publication: files.xml with the given reply keys (validators, gzip),
// the batch endpoint, and `extra` routes.
std::string Routes(const std::string& listKeys, const std::string& extra = "") {
  return R"({"routes": {"POST /download.php": {"batch": true}, "/files.xml": {"body_file": "files.xml")" + listKeys +
         "}" + extra + "}}";
}

std::vector<Item> Game() {
  return {{.path = "readme.txt", .content = "read me first\n"},
          {.path = "data\\map.dat", .content = std::string(3000, 'm'), .timestamp = 7},
          {.path = "data\\units.cfg", .content = "[unit]\nname=archer\n[/unit]\n"}};
}

// One run as the window starts it, with `adjust` applied to its settings.
struct Ran {
  RunOutcome outcome = RunOutcome::Running;
  std::string status;
  std::vector<std::string> boxes;  // "caption | text"
  std::vector<engine_test::EngineHost::SizeShown> sizes;
};

Ran Start(const Installation& installation, const std::string& address,
        const std::function<void(DownloadSettings&)>& adjust = {}) {
  engine_test::EngineHost host;
  host.stored = Timestamp{installation.StoredBits().value_or(0)};
  DownloadSettings settings = host.window.Settings(address, "", false);
  settings.installDir = installation.Path().string();
  if (adjust) adjust(settings);
  auto run = host.MakeRun(settings);
  host.RunToEnd(*run);
  Ran ran;
  ran.outcome = run->Outcome();
  run.reset();
  ran.status = host.window.lblStatus.Caption();
  for (const auto& box : host.desktop.Boxes()) ran.boxes.push_back(box.caption + " | " + box.text);
  for (const auto& error : host.desktop.Errors()) ran.boxes.push_back("error | " + error);
  ran.sizes = host.sizeCaptions;
  return ran;
}

std::string KeptPath(const Installation& installation) {
  return KeptListPath(StateCachePath(installation.Path().string(), ""));
}

// What the server saw of one run: its requests and the replies it sent.
struct Seen {
  std::vector<TestServer::Request> requests;
  std::vector<TestServer::Reply> replies;
};

// What each run costs on one server: Next() gives what the server saw since its last call.
class Watch {
 public:
  explicit Watch(const TestServer& server) : server_(server) {}
  Seen Next() {
    Seen all{server_.Requests(), server_.Replies()};
    Seen seen;
    seen.requests.assign(all.requests.begin() + static_cast<long>(mark_.requests.size()), all.requests.end());
    seen.replies.assign(all.replies.begin() + static_cast<long>(mark_.replies.size()), all.replies.end());
    mark_ = std::move(all);
    return seen;
  }

 private:
  const TestServer& server_;
  Seen mark_;
};

std::vector<std::string> Lines(const Seen& seen) {
  std::vector<std::string> lines;
  for (const auto& request : seen.requests) lines.push_back(request.method + " " + request.path);
  return lines;
}

std::vector<std::string> Answers(const Seen& seen) {
  std::vector<std::string> lines;
  for (const auto& reply : seen.replies) {
    lines.push_back(reply.path + " " + std::to_string(reply.status) + " " + std::to_string(reply.bytes) + " bytes");
  }
  return lines;
}

void ExpectInstalled(const Installation& installation, const std::vector<Item>& items) {
  for (const Item& item : items) {
    EXPECT_EQ(test_support::ReadFile(installation.File(item.path)), item.content) << item.path;
  }
}

// A removal record naming old.txt as it was ("an old file\n"), and old files of levels
// long gone (they make the record worth compressing).
std::string RemovalRecordText() {
  std::string text = "<removed>\n  <file path=\"old.txt\" hashes=\"" + test_support::Md5Hex("an old file\n") + "\"/>\n";
  for (int level = 0; level < 10; ++level) {
    text += "  <file path=\"maps\\level " + std::to_string(level) + ".map\" hashes=\"" +
            test_support::Md5Hex("level " + std::to_string(level)) + "\"/>\n";
  }
  return text + "</removed>\n";
}

// A changed file: its new content on the server and in the list.
void Change(Publication& publication, size_t index, const std::string& content, uint64_t timestamp) {
  Item& item = publication.items[index];
  item.content = content;
  item.timestamp = timestamp;
  test_support::WriteFile(test_support::OnDisk(publication.root, item.path + ".bz2"), publication.Compressed(item));
  publication.WriteList();
}

// Every server that sends validators: the second, unchanged start asks once, with them,
// and gets a 304 without a body; the installation stays as it is.
TEST(ConditionalList, AnUnchangedListCostsOne304AndNothingElse) {
  struct Case {
    const char* name;
    std::string listKeys;
    bool withEtag;
  } cases[] = {
      {"ETag and Last-Modified", R"(, "validators": true)", true},
      {"ETag and Last-Modified, gzip", R"(, "validators": true, "gzip": true)", true},
      {"Last-Modified only", R"(, "validators": "last-modified")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    Publication publication(root.Path(), Game());
    TestServer server({.root = root.Path(), .scriptJson = Routes(c.listKeys)});
    Watch watch(server);
    Installation installation;
    ASSERT_EQ(Start(installation, server.Url("/")).outcome, RunOutcome::Complete);
    watch.Next();
    ASSERT_TRUE(fs::exists(KeptPath(installation)));

    const Ran again = Start(installation, server.Url("/"));
    EXPECT_EQ(again.outcome, RunOutcome::UpToDate);
    EXPECT_EQ(again.status, kUpToDate);
    EXPECT_EQ(again.boxes, std::vector<std::string>{});
    const Seen second = watch.Next();
    EXPECT_EQ(Lines(second), std::vector<std::string>{"GET /files.xml"});
    EXPECT_EQ(Answers(second), std::vector<std::string>{"/files.xml 304 0 bytes"});
    ASSERT_EQ(second.requests.size(), 1u);
    EXPECT_EQ(second.requests[0].ifNoneMatch.empty(), !c.withEtag);
    EXPECT_FALSE(second.requests[0].ifModifiedSince.empty());
    ExpectInstalled(installation, publication.items);
  }
}

TEST(ConditionalList, AChangedListIsFetchedAndKeptForTheNextStart) {
  TempDir root;
  Publication publication(root.Path(), Game());
  TestServer server({.root = root.Path(), .scriptJson = Routes(R"(, "validators": true, "gzip": true)")});
  Watch watch(server);
  Installation installation;
  ASSERT_EQ(Start(installation, server.Url("/")).outcome, RunOutcome::Complete);
  watch.Next();

  Change(publication, 0, "read me again, it changed\n", 9);
  ASSERT_EQ(Start(installation, server.Url("/")).outcome, RunOutcome::Complete);
  const Seen changed = watch.Next();
  ASSERT_EQ(Lines(changed), (std::vector<std::string>{"GET /files.xml", "POST /download.php"}));
  EXPECT_EQ(changed.replies.at(0).status, 200);
  ExpectInstalled(installation, publication.items);
  const std::optional<KeptList> kept = ReadKeptList(KeptPath(installation), server.Url("/"), int64_t{1} << 20);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->list.bytes, test_support::ReadFile(root.Path() / "files.xml"));

  ASSERT_EQ(Start(installation, server.Url("/")).outcome, RunOutcome::UpToDate);
  EXPECT_EQ(Answers(watch.Next()), std::vector<std::string>{"/files.xml 304 0 bytes"});
}

// The kept file changed on disk (a byte of its list): it is no keep, so the list is
// asked for unconditionally and kept anew.
TEST(ConditionalList, AKeptListChangedOnDiskIsFetchedAgain) {
  TempDir root;
  Publication publication(root.Path(), Game());
  TestServer server({.root = root.Path(), .scriptJson = Routes(R"(, "validators": true)")});
  Watch watch(server);
  Installation installation;
  ASSERT_EQ(Start(installation, server.Url("/")).outcome, RunOutcome::Complete);
  watch.Next();
  std::string kept = test_support::ReadFile(KeptPath(installation)).value();
  const size_t at = kept.find("readme.txt");
  ASSERT_NE(at, std::string::npos);
  kept[at] = 'R';
  test_support::WriteFile(KeptPath(installation), kept);

  const Ran again = Start(installation, server.Url("/"));
  EXPECT_EQ(again.outcome, RunOutcome::UpToDate);
  EXPECT_EQ(again.boxes, std::vector<std::string>{});
  const Seen seen = watch.Next();
  EXPECT_EQ(Answers(seen).size(), 1u);
  EXPECT_EQ(seen.replies.at(0).status, 200);
  EXPECT_EQ(seen.requests.at(0).ifNoneMatch, "");
  EXPECT_EQ(test_support::ReadFile(KeptPath(installation)).value().find("Readme.txt"), std::string::npos);
  ASSERT_EQ(Start(installation, server.Url("/")).outcome, RunOutcome::UpToDate);
  EXPECT_EQ(Answers(watch.Next()), std::vector<std::string>{"/files.xml 304 0 bytes"});
}

// A server that sends validators but answers every request in full, and one that sends
// none (an older server): every start fetches the list, as before; the keep is written
// only when there is something new to keep.
TEST(ConditionalList, ServersThatIgnoreOrKnowNoValidatorsWorkAsBefore) {
  struct Case {
    const char* name;
    std::string routes;
    bool kept;
  } cases[] = {
      {"validators sent, never honoured", Routes(R"(, "validators": "ignore")"), true},
      {"no validators", R"({"routes": {"POST /download.php": {"batch": true}}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    Publication publication(root.Path(), Game());
    TestServer server({.root = root.Path(), .scriptJson = c.routes});
    Watch watch(server);
    Installation installation;
    ASSERT_EQ(Start(installation, server.Url("/")).outcome, RunOutcome::Complete);
    watch.Next();
    ASSERT_EQ(fs::exists(KeptPath(installation)), c.kept);
    const auto written = c.kept ? fs::last_write_time(KeptPath(installation)) : fs::file_time_type();
    for (int start = 0; start < 2; ++start) {
      const Ran again = Start(installation, server.Url("/"));
      EXPECT_EQ(again.outcome, RunOutcome::UpToDate);
      EXPECT_EQ(again.boxes, std::vector<std::string>{});
      const Seen seen = watch.Next();
      ASSERT_EQ(Lines(seen), std::vector<std::string>{"GET /files.xml"});
      EXPECT_EQ(seen.replies.at(0).status, 200);
      EXPECT_EQ(seen.replies.at(0).bytes, static_cast<int64_t>(fs::file_size(root.Path() / "files.xml")));
      EXPECT_EQ(seen.requests.at(0).ifNoneMatch.empty(), !c.kept);
    }
    EXPECT_EQ(fs::exists(KeptPath(installation)), c.kept);
    if (c.kept) {
      EXPECT_EQ(fs::last_write_time(KeptPath(installation)), written);
    }
    ExpectInstalled(installation, publication.items);
  }
}

// The same publication, list and removal record gzipped or not: the same installation,
// the same files removed, the same data.dat; the compressed replies are smaller, and the
// list's bars run up to the length announced for the bytes on the wire. A libcurl
// without zlib (the Windows build's) asks for no compression and gets none.
TEST(ConditionalList, GzipAndIdentityInstallTheSame) {
  struct Installed {
    std::vector<std::optional<std::string>> files;
    std::optional<uint64_t> stored;
    bool removedGone = false;
  };
  std::optional<Installed> identity;
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "identity");
    TempDir root;
    std::vector<Item> items = Game();
    items.push_back({.path = "data\\long.cfg", .content = std::string(20000, 'a') + "end\n", .timestamp = 8});
    Publication publication(root.Path(), items);
    publication.removedRecord = RemovalRecordText();
    publication.WriteList();
    const std::string coded = gzip ? R"(, "gzip": true)" : "";
    TestServer server({.root = root.Path(),
                       .scriptJson = Routes(coded, R"(, "/removed.xml": {"body_file": "removed.xml")" + coded + "}")});
    Installation installation;
    test_support::WriteFile(installation.File("old.txt"), "an old file\n");
    const Ran ran = Start(installation, server.Url("/"));
    ASSERT_EQ(ran.outcome, RunOutcome::Complete);
    EXPECT_EQ(ran.boxes, std::vector<std::string>{});

    Installed now;
    for (const Item& item : publication.items) now.files.push_back(test_support::ReadFile(installation.File(item.path)));
    now.stored = installation.StoredBits();
    now.removedGone = !fs::exists(installation.File("old.txt"));
    EXPECT_TRUE(now.removedGone);
    ExpectInstalled(installation, publication.items);
    const std::vector<TestServer::Request> requests = server.Requests();
    const std::vector<TestServer::Reply> replies = server.Replies();
    ASSERT_GE(replies.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(replies[i].path);
      EXPECT_EQ(requests[i].acceptEncoding.find("gzip") != std::string::npos, DecodesGzip());
      const auto size = static_cast<int64_t>(fs::file_size(root.Path() / replies[i].path.substr(1)));
      if (gzip && DecodesGzip()) {
        EXPECT_LT(replies[i].bytes, size);
      } else {
        EXPECT_EQ(replies[i].bytes, size);
      }
    }
    // The bars of the list run up to the length announced for the bytes on the wire.
    const engine_test::EngineHost::SizeShown* last = nullptr;
    for (const auto& size : ran.sizes) {
      if (size.fileMax == replies[0].bytes) last = &size;
    }
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->filePosition, last->fileMax);
    if (identity) {
      EXPECT_EQ(now.files, identity->files);
      EXPECT_EQ(now.stored, identity->stored);
    } else {
      identity = now;
    }
  }
}

// A small compressed reply that decodes far past the list's bound stops there, with the
// error an oversized list always gets (a libcurl without zlib decodes nothing: the reply
// fails as a transfer); a 304 to a request that asked nothing of the kind is a reply
// outside 2xx like any other.
TEST(ConditionalList, AReplyThatDecodesHugeStopsAtTheBound) {
  struct Case {
    const char* name;
    std::string reply;
    std::string box;
  } cases[] = {
      {"gzip bomb", R"({"gzip_of_zeros": 67108864})",
       DecodesGzip() ? "Unable to download... | files.xml is larger than 1 MiB."
                     : "Unable to download... | files.xml: Unrecognized or bad HTTP Content or Transfer-Encoding "
                       "(Unrecognized content encoding type. libcurl understands identity content encodings.)"},
      {"304 unasked", R"({"status": 304})", "Unable to download... | files.xml: HTTP status 304"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server({.root = {}, .scriptJson = R"({"routes": {"/files.xml": )" + c.reply + "}}"});
    Installation installation;
    const Ran ran = Start(installation, server.Url("/"), [](DownloadSettings& settings) { settings.listLimit = 1 << 20; });
    EXPECT_EQ(ran.boxes, std::vector<std::string>{c.box});
    EXPECT_EQ(ran.status, "Could not update files");
    EXPECT_EQ(ran.outcome, RunOutcome::Failed);
    EXPECT_FALSE(fs::exists(KeptPath(installation)));
  }
}

// The removal record is bound to the list by its digest: the one kept by the last run is
// used without a request while it has that digest, and fetched again once it has not.
TEST(ConditionalList, TheKeptRemovalRecordIsUsedWhileItsDigestHolds) {
  TempDir root;
  Publication publication(root.Path(), Game());
  publication.removedRecord = RemovalRecordText();
  publication.WriteList();
  TestServer server({.root = root.Path(), .scriptJson = Routes(R"(, "validators": true)")});
  Watch watch(server);
  Installation installation;
  ASSERT_EQ(Start(installation, server.Url("/")).outcome, RunOutcome::Complete);
  EXPECT_EQ(Lines(watch.Next()),
            (std::vector<std::string>{"GET /files.xml", "GET /removed.xml", "POST /download.php"}));

  test_support::WriteFile(installation.File("old.txt"), "an old file\n");
  ASSERT_EQ(Start(installation, server.Url("/")).outcome, RunOutcome::UpToDate);
  EXPECT_EQ(Answers(watch.Next()), std::vector<std::string>{"/files.xml 304 0 bytes"});
  EXPECT_FALSE(fs::exists(installation.File("old.txt")));

  const std::string keptRecord = KeptRemovalRecordPath(StateCachePath(installation.Path().string(), ""));
  test_support::WriteFile(keptRecord, "<removed/>\n");
  test_support::WriteFile(installation.File("old.txt"), "an old file\n");
  ASSERT_EQ(Start(installation, server.Url("/")).outcome, RunOutcome::UpToDate);
  EXPECT_EQ(Lines(watch.Next()), (std::vector<std::string>{"GET /files.xml", "GET /removed.xml"}));
  EXPECT_FALSE(fs::exists(installation.File("old.txt")));
  EXPECT_EQ(test_support::ReadFile(keptRecord), publication.removedRecord);
}

// A signed publication: every entry carries its SHA-256, and files.xml.minisig signs the
// list with the signing time given.
class SignedList : public ::testing::Test {
 protected:
  void Publish(uint64_t signedAt) {
    publication.WriteList();
    std::string list = test_support::ReadFile(root.Path() / "files.xml").value();
    for (const Item& item : publication.items) {
      const std::string path = "path=\"" + item.path + "\"";
      const size_t at = list.find(path);
      ASSERT_NE(at, std::string::npos);
      list.insert(at + path.size(), " sha256=\"" + platform::Sha256Hex(platform::Sha256Of(item.content)) + "\"");
    }
    test_support::WriteFile(root.Path() / "files.xml", list);
    const std::string comment = "timestamp:" + std::to_string(signedAt) + "\tfile:files.xml\thashed";
    test_support::WriteFile(root.Path() / "files.xml.minisig",
                            FormatSignatureFile(Sign(key, list, comment), "signature from publish"));
  }
  Ran StartSigned() {
    return Start(installation, server.Url("/"), [this](DownloadSettings& settings) {
      settings.publicKey = PublicKeyOf(key);
      settings.listRetryPause = std::chrono::milliseconds(0);
    });
  }
  std::string StateCache() const { return StateCachePath(installation.Path().string(), ""); }

  TempDir root;
  Publication publication{root.Path(), Game()};
  SecretKey key = GenerateSecretKey();
  TestServer server{{.root = root.Path(),
                     .scriptJson = Routes(R"(, "validators": true, "gzip": true)",
                                          R"(, "/files.xml.minisig": {"body_file": "files.xml.minisig", "validators": true})")}};
  Watch watch{server};
  Installation installation;
};

std::vector<std::string> Sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Unchanged, the pair costs two 304s, asked for at once; re-signed at a later time, the
// list stays kept and the new signature raises the record.
TEST_F(SignedList, AnUnchangedPairCostsTwo304sAndANewSignatureIsTakenForTheKeptList) {
  Publish(1700000000);
  ASSERT_EQ(StartSigned().outcome, RunOutcome::Complete);
  watch.Next();

  const Ran again = StartSigned();
  EXPECT_EQ(again.outcome, RunOutcome::UpToDate);
  EXPECT_EQ(again.boxes, std::vector<std::string>{});
  EXPECT_EQ(Sorted(Answers(watch.Next())),
            (std::vector<std::string>{"/files.xml 304 0 bytes", "/files.xml.minisig 304 0 bytes"}));

  const std::string list = test_support::ReadFile(root.Path() / "files.xml").value();
  const std::string comment = "timestamp:1700003600\tfile:files.xml\thashed";
  test_support::WriteFile(root.Path() / "files.xml.minisig",
                          FormatSignatureFile(Sign(key, list, comment), "signature from publish"));
  const Ran resigned = StartSigned();
  EXPECT_EQ(resigned.outcome, RunOutcome::UpToDate);
  EXPECT_EQ(resigned.boxes, std::vector<std::string>{});
  const Seen seen = watch.Next();
  ASSERT_EQ(seen.replies.size(), 2u);
  for (const auto& reply : seen.replies) EXPECT_EQ(reply.status, reply.path == "/files.xml" ? 304 : 200) << reply.path;
  EXPECT_EQ(ReadSignedTime(SignedTimePath(StateCache()))->seconds, 1700003600u);
  const std::optional<KeptList> kept = ReadKeptList(KeptListPath(StateCache()), server.Url("/"), int64_t{1} << 20);
  ASSERT_TRUE(kept && kept->signature);
  EXPECT_EQ(kept->signature->bytes, test_support::ReadFile(root.Path() / "files.xml.minisig"));
}

// A kept list changed on disk with a header that matches it passes for a keep, and the
// server says it is unchanged; its signature then fails, and the pair is fetched again
// unconditionally, without a word to the player.
TEST_F(SignedList, AKeptListChangedWithItsHeaderFailsItsSignatureAndIsFetchedAgain) {
  Publish(1700000000);
  ASSERT_EQ(StartSigned().outcome, RunOutcome::Complete);
  watch.Next();
  std::optional<KeptList> kept = ReadKeptList(KeptListPath(StateCache()), server.Url("/"), int64_t{1} << 20);
  ASSERT_TRUE(kept);
  const std::string real = kept->list.bytes;
  const size_t at = kept->list.bytes.find("timestamp=\"7\"");
  ASSERT_NE(at, std::string::npos);
  kept->list.bytes.replace(at, 13, "timestamp=\"1\"");
  ASSERT_TRUE(WriteKeptList(KeptListPath(StateCache()), *kept));

  const Ran again = StartSigned();
  EXPECT_EQ(again.outcome, RunOutcome::UpToDate);
  EXPECT_EQ(again.boxes, std::vector<std::string>{});
  const Seen seen = watch.Next();
  EXPECT_EQ(Sorted(Lines(seen)), (std::vector<std::string>{"GET /files.xml", "GET /files.xml", "GET /files.xml.minisig",
                                                           "GET /files.xml.minisig"}));
  int unconditional = 0;
  for (const auto& request : seen.requests) unconditional += request.ifNoneMatch.empty() ? 1 : 0;
  EXPECT_EQ(unconditional, 2);
  kept = ReadKeptList(KeptListPath(StateCache()), server.Url("/"), int64_t{1} << 20);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->list.bytes, real);
}

// The kept pair takes the rollback check too: once this installation has accepted a
// later list, the kept one, unchanged on the server, is refused like a fetched one.
TEST_F(SignedList, AKeptPairOlderThanTheAcceptedListIsRefusedAsAFetchedOneIs) {
  Publish(1700000000);
  ASSERT_EQ(StartSigned().outcome, RunOutcome::Complete);
  watch.Next();
  ASSERT_TRUE(WriteSignedTime(SignedTimePath(StateCache()), 1700003600));

  const Ran again = StartSigned();
  EXPECT_EQ(again.outcome, RunOutcome::Failed);
  ASSERT_EQ(again.boxes.size(), 1u);
  EXPECT_TRUE(again.boxes[0].starts_with("Older update list refused | The server sent an update list signed at "))
      << again.boxes[0];
  // Asked for conditionally, then once more unconditionally before the refusal.
  std::vector<std::string> answered;
  for (const auto& reply : watch.Next().replies) answered.push_back(reply.path + " " + std::to_string(reply.status));
  EXPECT_EQ(Sorted(answered), (std::vector<std::string>{"/files.xml 200", "/files.xml 304", "/files.xml.minisig 200",
                                                        "/files.xml.minisig 304"}));
}

}  // namespace
}  // namespace units
