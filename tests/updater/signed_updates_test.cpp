// Signed updates end to end: a game published and signed with the publish program, served
// by a local server, and brought onto disk by the updater program with the publisher's
// public key. Each case checks the exit code, the box, the installed bytes and what the
// next run does; and lists signed with the minisign tool verify here, while lists signed
// by publish verify with minisign.
#include <gtest/gtest.h>

#include <filesystem>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Units/trust/Signature.h"
#include "platform/FileHandle.h"
#include "tests/support/Bytes.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TestServer.h"

namespace {

namespace fs = std::filesystem;
using test_support::Bzip2;
using test_support::ReadBytes;
using test_support::RunProgram;
using test_support::TempDir;
using test_support::TestServer;
using test_support::WriteBytes;

constexpr char kVersion1[] = "version 1 of a.txt\n";
constexpr char kVersion2[] = "version 2 of a.txt, a little longer\n";
constexpr char kBatchScript[] = R"({"routes": {"POST /download.php": {"batch": true}}})";

std::vector<std::string> BoxLines(const std::string& out) {
  std::vector<std::string> boxes;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    if (line.starts_with("box: ")) boxes.push_back(line.substr(5));
    start = end + 1;
  }
  return boxes;
}

// Every file below a folder with its content, the installation's lock file left out.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (!item.is_regular_file()) continue;
    const std::string name = item.path().lexically_relative(root).string();
    if (name.find(".lock") != std::string::npos) continue;
    tree[name] = ReadBytes(item.path());
  }
  return tree;
}

void CopyTree(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
}

class SignedUpdates : public ::testing::Test {
 public:
  void SetUp() override {
    Run({PUBLISH_PROGRAM, "--keygen", keys.string()});
    Run({PUBLISH_PROGRAM, "--keygen", otherKeys.string()});
    WriteGame(kVersion1);
    Publish(keys / "publish.key");
  }

  static test_support::RunResult Run(const std::vector<std::string>& argv, int expected = 0) {
    test_support::RunResult result = RunProgram(argv);
    EXPECT_EQ(result.exitCode, expected) << argv[0] << "\n" << result.out << result.err;
    return result;
  }

  void WriteGame(const std::string& a) const {
    fs::create_directories(game / "data");
    WriteBytes(game / "a.txt", a);
    WriteBytes(game / "data" / "b.bin", std::string(3000, 'b'));
  }

  // Publishes the game into the server folder, signed with `key` when one is given.
  void Publish(const std::optional<fs::path>& key) const {
    std::vector<std::string> argv = {PUBLISH_PROGRAM, game.string(), www.string()};
    if (key) argv.insert(argv.end(), {"--sign", key->string()});
    Run(argv);
  }

  // Signs the server's files.xml again, as it stands, at `seconds`.
  void SignListAt(uint64_t seconds) const {
    auto secret = units::ParseSecretKey(ReadBytes(keys / "publish.key"));
    ASSERT_TRUE(secret);
    const std::string list = ReadBytes(www / "files.xml");
    const std::string trusted = "timestamp:" + std::to_string(seconds) + "\tfile:files.xml\thashed";
    WriteBytes(www / "files.xml.minisig", units::FormatSignatureFile(units::Sign(*secret, list, trusted), "test"));
  }

  test_support::RunResult Update(bool withKey) const {
    fs::create_directories(install);
    // The game lies in a folder that a fresh installation does not have yet: data.dat and
    // the record of signing times go there.
    std::vector<std::string> argv = {UPDATER_PROGRAM, "--address", server.Url("/"), "--dir", install.string(),
                                     "--game-path", "data\\b.bin"};
    if (withKey) argv.insert(argv.end(), {"--public-key", (keys / "publish.pub").string()});
    return RunProgram(argv);
  }

  std::optional<std::string> Installed() const {
    if (!fs::exists(install / "a.txt")) return std::nullopt;
    return ReadBytes(install / "a.txt");
  }

  TempDir work;
  fs::path keys = work.Path() / "keys", otherKeys = work.Path() / "other-keys", game = work.Path() / "game",
           www = work.Path() / "www", install = work.Path() / "install";
  TestServer server{{.root = www, .scriptJson = kBatchScript}};
};

struct Case {
  const char* name;
  // Before the run: what the installation went through and what the server now serves.
  std::function<void(SignedUpdates&)> prepare;
  bool withKey = true;
  int exitCode = 0;
  std::string box;                       // the first box shown, "" for none
  size_t boxCount = 1;                   // how many boxes, when there is one; 0: one or more
  std::optional<std::string> installed;  // a.txt after the run; nothing when absent
  bool nothingWritten = false;           // the run changed nothing in the installation
};

class SignedUpdateCases : public SignedUpdates {
 public:
  void Check(const Case& c) {
    fs::create_directories(install);
    c.prepare(*this);
    const auto before = Tree(install);
    for (int run = 1; run <= 2; ++run) {  // the next run meets the same server
      SCOPED_TRACE("run " + std::to_string(run));
      test_support::RunResult result = Update(c.withKey);
      EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
      const std::vector<std::string> boxes = BoxLines(result.out);
      if (c.box.empty()) {
        EXPECT_TRUE(boxes.empty()) << result.out;
      } else {
        if (c.boxCount == 0) {
          ASSERT_GE(boxes.size(), 1u) << result.out;
        } else {
          ASSERT_EQ(boxes.size(), c.boxCount) << result.out;
        }
        EXPECT_TRUE(boxes[0].starts_with(c.box)) << boxes[0];
      }
      EXPECT_EQ(Installed(), c.installed);
      if (c.nothingWritten) {
        EXPECT_EQ(Tree(install), before);
      }
      if (run == 2 && c.exitCode == 0) {  // nothing left to fetch
        EXPECT_EQ(result.out.find("Downloading a.txt"), std::string::npos) << result.out;
      }
    }
  }
};

TEST_F(SignedUpdateCases, EachCaseEndsAsItShouldAndTheNextRunAgrees) {
  const Case cases[] = {
      {.name = "a correct signature", .prepare = [](SignedUpdates&) {}, .installed = kVersion1},
      {.name = "no signature",
       .prepare = [](SignedUpdates& t) { fs::remove(t.www / "files.xml.minisig"); },
       .exitCode = 1,
       .box = "Update list not trusted | The server sent no signature for files.xml (files.xml.minisig: HTTP "
              "status 404). Nothing was changed.",
       .nothingWritten = true},
      {.name = "a list changed after signing",
       .prepare =
           [](SignedUpdates& t) {
             // Someone with write access to the web space publishes other content but
             // cannot sign it: the previous signature stays beside the new list.
             const std::string signature = ReadBytes(t.www / "files.xml.minisig");
             t.WriteGame("evil content\n");
             t.Publish(std::nullopt);
             WriteBytes(t.www / "files.xml.minisig", signature);
           },
       .exitCode = 1,
       .box = "Update list not trusted | files.xml does not match its signature",
       .nothingWritten = true},
      {.name = "another key",
       .prepare = [](SignedUpdates& t) { t.Publish(t.otherKeys / "publish.key"); },
       .exitCode = 1,
       .box = "Update list not trusted | files.xml is signed with another key",
       .nothingWritten = true},
      {.name = "a replayed older signed list",
       .prepare =
           [](SignedUpdates& t) {
             // Version 1, validly signed an hour ago, is kept; version 2 is published
             // and installed; then the server is made to serve version 1 again.
             t.SignListAt(static_cast<uint64_t>(std::time(nullptr)) - 3600);
             const fs::path old = t.work.Path() / "www-v1";
             CopyTree(t.www, old);
             t.WriteGame(kVersion2);
             t.Publish(t.keys / "publish.key");
             ASSERT_EQ(t.Update(true).exitCode, 0);
             ASSERT_EQ(t.Installed(), kVersion2);
             CopyTree(old, t.www);
           },
       .exitCode = 1,
       .box = "Older update list refused | The server sent an update list signed at ",
       .installed = kVersion2,
       .nothingWritten = true},
      {.name = "a changed .bz2 whose list still says the old hashes",
       .prepare = [](SignedUpdates& t) { WriteBytes(t.www / "a.txt.bz2", Bzip2("evil content\n")); },
       .exitCode = 1,
       // The shorter stream leaves the file's listed size unused: when the next file's
       // stream follows in the same reply it is taken as more of a.txt, which then
       // outgrows its listed size and fails the batch after its own box; otherwise the
       // digests refuse it. Either way nothing of it is installed.
       .box = "a.txt | ",
       .boxCount = 0},
      {.name = "a signed list without sha256 on an entry",
       .prepare =
           [](SignedUpdates& t) {
             std::string list = ReadBytes(t.www / "files.xml");
             const size_t entry = list.find("path=\"a.txt\"");
             const size_t sha = list.find(" sha256=\"", entry);
             list.erase(sha, list.find('"', sha + 9) + 1 - sha);
             WriteBytes(t.www / "files.xml", list);
             t.SignListAt(static_cast<uint64_t>(std::time(nullptr)));
           },
       .exitCode = 1,
       .box = "Error in XML file! | The signed list names \"a.txt\" without its sha256.",
       .nothingWritten = true},
      {.name = "no key stamped: an unsigned list is used as before",
       .prepare = [](SignedUpdates& t) { t.Publish(std::nullopt); },
       .withKey = false,
       .installed = kVersion1},
      {.name = "no key stamped: a list without any sha256 is used as before",
       .prepare =
           [](SignedUpdates& t) {
             t.Publish(std::nullopt);
             std::string list = ReadBytes(t.www / "files.xml");
             for (size_t sha; (sha = list.find(" sha256=\"")) != std::string::npos;) {
               list.erase(sha, list.find('"', sha + 9) + 1 - sha);
             }
             WriteBytes(t.www / "files.xml", list);
           },
       .withKey = false,
       .installed = kVersion1},
      {.name = "no key stamped: a sha256 that is listed is still checked",
       .prepare =
           [](SignedUpdates& t) {
             // Same MD5 as listed is impossible to fake here; a listed sha256 that
             // differs stands for a file that collides with the listed MD5.
             std::string list = ReadBytes(t.www / "files.xml");
             const size_t sha = list.find(" sha256=\"", list.find("path=\"a.txt\"")) + 9;
             list[sha] = list[sha] == '0' ? '1' : '0';
             WriteBytes(t.www / "files.xml", list);
           },
       .withKey = false,
       .exitCode = 1,
       // The shorter stream leaves the file's listed size unused: when the next file's
       // stream follows in the same reply it is taken as more of a.txt, which then
       // outgrows its listed size and fails the batch after its own box; otherwise the
       // digests refuse it. Either way nothing of it is installed.
       .box = "a.txt | ",
       .boxCount = 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install);
    fs::remove_all(www);
    WriteGame(kVersion1);
    Publish(keys / "publish.key");
    Check(c);
  }
}

bool HaveMinisign() { return fs::exists("/usr/bin/minisign"); }

TEST_F(SignedUpdates, AListSignedWithTheMinisignToolVerifiesInTheUpdater) {
  if (!HaveMinisign()) GTEST_SKIP() << "minisign is not installed (scripts/setup installs it)";
  fs::remove(www / "files.xml.minisig");
  Run({"/usr/bin/minisign", "-S", "-s", (keys / "publish.key").string(), "-m", (www / "files.xml").string()});
  test_support::RunResult result = Update(true);
  EXPECT_EQ(result.exitCode, 0) << result.out;
  EXPECT_EQ(Installed(), kVersion1);
}

TEST_F(SignedUpdates, AListSignedByPublishVerifiesWithMinisign) {
  if (!HaveMinisign()) GTEST_SKIP() << "minisign is not installed (scripts/setup installs it)";
  test_support::RunResult verified = Run({"/usr/bin/minisign", "-V", "-p", (keys / "publish.pub").string(), "-m",
                                          (www / "files.xml").string()});
  EXPECT_NE(verified.out.find("Trusted comment: timestamp:"), std::string::npos) << verified.out;
  // And minisign refuses it with another key, so the check above means something.
  Run({"/usr/bin/minisign", "-V", "-p", (otherKeys / "publish.pub").string(), "-m", (www / "files.xml").string()}, 1);
}

}  // namespace
