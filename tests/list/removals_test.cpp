// Files the publisher took away: reading the removal record, what a run removes from real
// folders and what it keeps, and whole runs in which the record must belong to the list.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Units/list/Removals.h"
#include "platform/digest/Md5.h"
#include "platform/Text.h"
#include "tests/support/UpdateFixture.h"

namespace test_support {
namespace {

const std::string kUpToDate = "All files are up to date, You may start the game";
const std::string kComplete = "Download complete, You may start the game";

std::string FileRecord(const std::string& path, const std::string& hashes) {
  return "<file path=\"" + path + "\" hashes=\"" + hashes + "\"/>";
}
std::string Record(const std::string& inside) { return "<removed>" + inside + "</removed>"; }

TEST(ParseRemovalRecord, ReadsFilesAndFoldersAndRefusesPathsThatLeaveTheInstallation) {
  const std::string a = Md5Hex("a"), b = Md5Hex("b");
  struct Case {
    std::string text;
    bool accepted;
    size_t files = 0, hashesOfFirst = 0, folders = 0;
  } cases[] = {
      {Record(FileRecord("data\\x.map", a + " " + b) + "<folder path=\"data\"/>"), true, 1, 2, 1},
      {Record(""), true},
      {Record(FileRecord("x", "")), true, 1, 0},
      // Digests that are not 32 hexadecimal digits are no versions; upper case is.
      {Record(FileRecord("x", a + "0 zz " + platform::FoldCase(b) + " " + "ABCDEF0123456789ABCDEF0123456789")), true, 1, 2},
      {Record("<other path=\"..\\x\"/>" + FileRecord("x", a)), true, 1, 1},  // unknown kinds ignored
      {Record("<folder path=\"maps\\\"/>"), true, 0, 0, 1},                   // a trailing separator
      {Record(FileRecord("..\\outside.txt", a)), false},
      {Record(FileRecord("/etc/passwd", a)), false},
      {Record(FileRecord("C:\\boot.ini", a)), false},
      {Record(FileRecord("", a)), false},
      {Record("<folder path=\"a\\..\\..\"/>"), false},
      {Record("<folder/>"), false},
      {"not xml", false},
      {"", false},
  };
  for (const Case& c : cases) {
    platform::Result<units::RemovalRecord> record = units::ParseRemovalRecord(c.text);
    ASSERT_EQ(record.ok(), c.accepted) << c.text;
    if (!record) continue;
    EXPECT_EQ(record->files.size(), c.files) << c.text;
    EXPECT_EQ(record->folders.size(), c.folders) << c.text;
    if (c.files > 0) {
      EXPECT_EQ(record->files[0].hashes.size(), c.hashesOfFirst) << c.text;
    }
  }
}

units::Md5Digest Digest(const std::string& content) {
  platform::Md5 md5;
  md5.Update(content.data(), content.size());
  return md5.Final();
}

units::FileSet Listed(const std::vector<std::string>& paths) {
  units::FileSet set;
  for (const std::string& path : paths) {
    units::File entry = *units::File::FromList(false, false, path, Md5Hex(path), 1, {});
    set.insert(entry);
  }
  return set;
}

// One table over one installation: what is removed, what stays, and why.
TEST(ApplyRemovals, RemovesOnlyPublishedVersionsAndFoldersLeftEmpty) {
  Installation installation;
  TempDir outside;
  const auto& dir = installation;
  WriteFile(dir.File("data\\maps\\level 2.map"), "level 2, version 1");        // an old version: removed
  WriteFile(dir.File("data\\maps\\level 3.map"), "level 3, changed by me");    // the player changed it: kept
  WriteFile(dir.File("mods\\mine.dat"), "the player's own");                   // not recorded: kept
  WriteFile(dir.File("mods\\old.dat"), "old mod");                             // removed, mods not empty
  WriteFile(dir.File("Plugins\\Old\\p.so"), "plugin");                         // other letter case: removed
  WriteFile(dir.File("again.txt"), "listed again");                            // listed again: kept
  WriteFile(dir.File("bin\\tool.sh"), "tool");                                 // removed, but data.dat's folder stays
  outside.Write("secret.txt", "level 9");
  fs::create_symlink(outside.Path(), dir.File("linked"));                      // a link to elsewhere
  fs::create_symlink(outside.Path() / "secret.txt", dir.File("level9.map"));   // a link in a file's place
  fs::create_directories(dir.File("empty\\deeper\\deepest"));                  // recorded, empty: removed

  units::RemovalRecord record;
  record.files = {
      {"data\\maps\\level 2.map", {Digest("level 2, version 2"), Digest("level 2, version 1")}},
      {"data\\maps\\level 3.map", {Digest("level 3")}},
      {"mods\\old.dat", {Digest("old mod")}},
      {"plugins\\old\\P.SO", {Digest("plugin")}},
      {"AGAIN.txt", {Digest("listed again")}},
      {"bin\\tool.sh", {Digest("tool")}},
      {"linked\\secret.txt", {Digest("level 9")}},
      {"level9.map", {Digest("level 9")}},
      {"missing.txt", {Digest("gone already")}},
  };
  record.folders = {"data", "data\\maps", "mods", "plugins", "plugins\\old", "bin", "empty",
                    "empty\\deeper", "empty\\deeper\\deepest", "linked", "not there"};
  const units::RemovalCount count =
      units::ApplyRemovals(dir.Path().string() + "/", record, Listed({"again.txt"}), "bin\\game.sh");

  struct Expect {
    std::string path;
    bool exists;
  } expected[] = {
      {"data\\maps\\level 2.map", false}, {"data\\maps\\level 3.map", true}, {"data\\maps", true},
      {"mods\\mine.dat", true},           {"mods\\old.dat", false},          {"Plugins", false},
      {"again.txt", true},                {"bin\\tool.sh", false},            {"bin", true},
      {"empty", false},                   {"level9.map", true},
  };
  for (const Expect& e : expected) {
    EXPECT_EQ(fs::exists(fs::symlink_status(dir.File(e.path))), e.exists) << e.path;
  }
  EXPECT_TRUE(fs::exists(outside.Path() / "secret.txt"));
  EXPECT_TRUE(fs::is_symlink(dir.File("linked")));
  EXPECT_EQ(count.files, 4u);    // level 2, old.dat, p.so, tool.sh
  EXPECT_EQ(count.folders, 5u);  // Plugins\Old, Plugins, and the three empty ones
}

// Whole runs: the record must be the one the list names, and removal waits for a
// complete installation.
struct RunCase {
  const char* name;
  std::string digest;        // the list's removed-sha256; the record's own when empty
  bool serveRecord = true;   // removed.xml present on the server
  bool failFetch = false;    // the batch endpoint fails
  bool removed;              // the stale file is gone after the run
  std::vector<std::string> requests;
};

TEST(RemovalRuns, RemoveOnlyWithTheRecordTheListNamesAndAfterEveryFetchSucceeded) {
  const std::string wrong(64, 'a');
  const RunCase cases[] = {
      {"bound record", "", true, false, true, {"GET /files.xml", "GET /removed.xml", "POST new.txt.bz2"}},
      {"digest differs", wrong, true, false, false, {"GET /files.xml", "GET /removed.xml", "POST new.txt.bz2"}},
      {"record missing", "", false, false, false, {"GET /files.xml", "GET /removed.xml", "POST new.txt.bz2"}},
      {"fetch fails", "", true, true, false, {"GET /files.xml", "GET /removed.xml", "POST new.txt.bz2"}},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir server_root;
    Publication publication(server_root.Path(), {{.path = "new.txt", .content = "new"}});
    publication.removedRecord = Record(FileRecord("old\\stale.txt", Md5Hex("stale")) + "<folder path=\"old\"/>");
    publication.removedDigest = c.digest;
    publication.WriteList();
    if (!c.serveRecord) fs::remove(server_root.Path() / "removed.xml");
    const std::string batch = c.failFetch ? R"({"status": 500, "body": "down"})" : R"({"batch": true})";
    TestServer server({.root = server_root.Path(), .scriptJson = R"({"routes": {"POST /download.php": )" + batch + "}}"});
    Installation installation;
    WriteFile(installation.File("old\\stale.txt"), "stale");

    RunResult run = RunUpdate(installation, server.Url("/"));
    EXPECT_EQ(run.Failed(), c.failFetch);
    if (!c.failFetch) {
      EXPECT_EQ(run.status, kComplete);
      EXPECT_TRUE(run.boxes.empty());  // a refused record is no reason to bother the player
    }
    EXPECT_EQ(fs::exists(installation.File("old\\stale.txt")), !c.removed);
    EXPECT_EQ(fs::exists(installation.File("old")), !c.removed);
    std::vector<std::string> requests = RequestLines(server);
    requests.resize(std::min(requests.size(), c.requests.size()));
    EXPECT_EQ(requests, c.requests);
  }
}

// A list from a publisher that records no removals: no request beyond the list, nothing
// removed, even when a removed.xml lies on the server.
TEST(RemovalRuns, AListWithoutTheDigestAsksForNoRecord) {
  TempDir server_root;
  Publication publication(server_root.Path(), {{.path = "a.txt", .content = "a"}});
  server_root.Write("removed.xml", Record(FileRecord("stale.txt", Md5Hex("stale"))));
  TestServer server({.root = server_root.Path(), .scriptJson = R"({"routes": {"POST /download.php": {"batch": true}}})"});
  Installation installation;
  WriteFile(installation.File("a.txt"), "a");
  WriteFile(installation.File("stale.txt"), "stale");
  RunResult run = RunUpdate(installation, server.Url("/"));
  EXPECT_EQ(run.status, kUpToDate);
  EXPECT_EQ(RequestLines(server), std::vector<std::string>{"GET /files.xml"});
  EXPECT_TRUE(fs::exists(installation.File("stale.txt")));
}

}  // namespace
}  // namespace test_support
