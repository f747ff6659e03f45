// Signed updates end to end: a game published and signed with the publish program, served
// by a local server, and brought onto disk by the updater program with the publisher's
// public key. Each case checks the exit code, the box, the installed bytes and what the
// next run does; and lists signed with the minisign tool verify here, while lists signed
// by publish verify with minisign.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <filesystem>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/AtomicFile.h"
#include "Units/trust/Channel.h"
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
// The batch endpoint at the top and in the folders of the servers that share one key.
constexpr char kBatchScript[] = R"({"routes": {"POST /download.php": {"batch": true},
    "POST /live/download.php": {"batch": true, "folder": "live"},
    "POST /beta/download.php": {"batch": true, "folder": "beta"},
    "POST /srv-a/download.php": {"batch": true, "folder": "srv-a"},
    "POST /srv-b/download.php": {"batch": true, "folder": "srv-b"}}})";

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

// A path as a box shows it: the backslash that keeps the launcher's own file names apart
// from list paths shows as "/".
std::string Shown(const fs::path& path) {
  std::string text = path.string();
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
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

  // Publishes the game into a server folder (the served one unless said otherwise),
  // signed with `key` when one is given; `extra` options follow.
  void Publish(const std::optional<fs::path>& key, const std::vector<std::string>& extra = {},
               const std::optional<fs::path>& into = std::nullopt) const {
    std::vector<std::string> argv = {PUBLISH_PROGRAM, game.string(), into.value_or(www).string()};
    if (key) argv.insert(argv.end(), {"--sign", key->string()});
    argv.insert(argv.end(), extra.begin(), extra.end());
    Run(argv);
  }

  // Signs a server folder's files.xml again, as it stands, at `seconds`, for `channel`
  // (none: minisign's own comment, as an older publish wrote it).
  void SignListAt(uint64_t seconds, const std::string& channel = "", const std::optional<fs::path>& folder = std::nullopt) const {
    auto secret = units::ParseSecretKey(ReadBytes(keys / "publish.key"));
    ASSERT_TRUE(secret);
    const fs::path where = folder.value_or(www);
    const std::string list = ReadBytes(where / "files.xml");
    WriteBytes(where / "files.xml.minisig",
               units::FormatSignatureFile(units::Sign(*secret, list, units::TrustedCommentFor(seconds, channel)), "test"));
  }

  // One updater run over the installation, as a launcher stamped with the publisher's
  // key (`withKey`) and `extra` settings would run, against `address` (the server's root
  // unless said otherwise).
  test_support::RunResult Update(bool withKey, const std::vector<std::string>& extra = {},
                                 const std::string& address = "") const {
    fs::create_directories(install);
    // The game lies in a folder that a fresh installation does not have yet: data.dat and
    // the record of signing times go there.
    std::vector<std::string> argv = {UPDATER_PROGRAM, "--address", address.empty() ? server.Url("/") : address,
                                     "--dir", install.string(), "--game-path", "data\\b.bin"};
    if (withKey) argv.insert(argv.end(), {"--public-key", (keys / "publish.pub").string()});
    argv.insert(argv.end(), extra.begin(), extra.end());
    return RunProgram(argv);
  }

  fs::path Record() const { return install / "data" / ".launcher" PLATFORM_OWN_NAME_MARK "signed.dat"; }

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
  std::vector<std::string> settings;     // what the launcher was stamped with besides the key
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
      test_support::RunResult result = Update(c.withKey, c.settings);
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
       // publish takes over no list signed with another key unless forced.
       .prepare = [](SignedUpdates& t) { t.Publish(t.otherKeys / "publish.key", {"--force"}); },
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
      {.name = "a list signed before the earliest time stamped into the launcher",
       .prepare = [](SignedUpdates& t) { t.SignListAt(1'700'000'000, "www"); },
       .settings = {"--signed-after", "1700000001"},
       .exitCode = 1,
       .box = "Older update list refused | The server sent an update list signed at 2023-11-14 22:13:20 UTC, before "
              "the earliest signing time this launcher accepts (2023-11-14 22:13:21 UTC, stamped into it). Nothing "
              "was changed.",
       .nothingWritten = true},
      {.name = "a list signed at the earliest time stamped into the launcher",
       .prepare = [](SignedUpdates& t) { t.SignListAt(1'700'000'000, "www"); },
       .settings = {"--signed-after", "1700000000"},
       .installed = kVersion1},
      {.name = "a stamped channel and a list of that channel",
       .prepare = [](SignedUpdates&) {},  // publish names its folder, www, as the channel
       .settings = {"--channel", "www"},
       .installed = kVersion1},
      {.name = "a stamped channel and a list of another",
       .prepare = [](SignedUpdates&) {},
       .settings = {"--channel", "live"},
       .exitCode = 1,
       .box = "Update list not trusted | files.xml is signed for channel \"www\"; this launcher takes only lists of "
              "channel \"live\". Nothing was changed.",
       .nothingWritten = true},
      {.name = "a stamped channel and a list that names none",
       .prepare = [](SignedUpdates& t) { t.SignListAt(static_cast<uint64_t>(std::time(nullptr))); },
       .settings = {"--channel", "www"},
       .exitCode = 1,
       .box = "Update list not trusted | The signature of files.xml names no channel",
       .nothingWritten = true},
      {.name = "no channel stamped, at the site's root: a list that names none is used as before",
       .prepare = [](SignedUpdates& t) { t.SignListAt(static_cast<uint64_t>(std::time(nullptr))); },
       .installed = kVersion1},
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

// One key signs the lists of two servers, live and beta, each a folder of its own. A live
// installation that is served the beta's list (a mirror mixed up, or someone replaying
// it) refuses it and changes nothing, and then takes the live list, which the beta's
// later signing time must not make look older. The channel is the folder's name by
// default, or what publish and the launcher are given.
TEST_F(SignedUpdates, AListOfAnotherChannelIsRefusedAndTheOwnListStillTaken) {
  struct Case {
    const char* name;
    const char* liveFolder;
    const char* betaFolder;
    std::vector<std::string> livePublish, betaPublish;  // publish's options beside the key
    std::vector<std::string> stamped;                    // the live launcher's settings
    const char* refusal;
  } cases[] = {
      {"the folders' names", "live", "beta", {}, {}, {},
       "Update list not trusted | files.xml is signed for channel \"beta\"; this launcher takes only lists of "
       "channel \"live\" (the last folder name of its address; stampwright --channel stamps another). Nothing was "
       "changed."},
      {"stamped channels", "srv-a", "srv-b", {"--channel", "live"}, {"--channel", "beta"}, {"--channel", "live"},
       "Update list not trusted | files.xml is signed for channel \"beta\"; this launcher takes only lists of "
       "channel \"live\". Nothing was changed."},
  };
  const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(www);
    fs::remove_all(install);
    const fs::path live = www / c.liveFolder, beta = www / c.betaFolder;
    WriteGame(kVersion1);
    Publish(keys / "publish.key", c.livePublish, live);
    WriteGame(kVersion2);
    Publish(keys / "publish.key", c.betaPublish, beta);
    // The beta's list is signed later than the live one.
    const std::string betaChannel = c.betaPublish.empty() ? c.betaFolder : c.betaPublish[1];
    SignListAt(now + 600, betaChannel, beta);
    const std::string liveAddress = server.Url("/" + std::string(c.liveFolder) + "/");

    // The live folder is served what the beta folder holds.
    const fs::path kept = work.Path() / "live-kept";
    CopyTree(live, kept);
    CopyTree(beta, live);
    const test_support::RunResult mixed = Update(true, c.stamped, liveAddress);
    EXPECT_EQ(mixed.exitCode, 1) << mixed.out;
    EXPECT_EQ(BoxLines(mixed.out), std::vector<std::string>{c.refusal}) << mixed.out;
    EXPECT_EQ(Installed(), std::nullopt);
    EXPECT_FALSE(fs::exists(Record()));

    CopyTree(kept, live);
    const test_support::RunResult own = Update(true, c.stamped, liveAddress);
    EXPECT_EQ(own.exitCode, 0) << own.out;
    EXPECT_EQ(Installed(), kVersion1);
    // The beta launcher takes the beta's list, the same key notwithstanding.
    std::vector<std::string> betaStamped = c.stamped;
    if (!betaStamped.empty()) betaStamped[1] = betaChannel;
    fs::remove_all(install);
    const test_support::RunResult betaRun = Update(true, betaStamped, server.Url("/" + std::string(c.betaFolder) + "/"));
    EXPECT_EQ(betaRun.exitCode, 0) << betaRun.out;
    EXPECT_EQ(Installed(), kVersion2);
  }
}

// A record of accepted times that is damaged (cut to nothing by a full disk, say) would
// otherwise refuse every list for good, a full check's too. It is named in a box and
// taken as absent, so the stamped floor still holds, and the next list accepted writes it
// anew.
TEST_F(SignedUpdates, ADamagedRecordIsNamedAndTakenAsAbsent) {
  const std::string damaged = "Record of accepted lists damaged | " + Shown(Record()) +
                              ", the record of the newest update list this installation accepted, is damaged (it is "
                              "0 bytes long, not 8). It is taken as absent, so ";
  struct Case {
    const char* name;
    std::vector<std::string> settings;
    int exitCode;
    std::vector<std::string> boxesAfterDamage;  // after the record's own box
  } cases[] = {
      {"a quick run", {}, 0, {}},
      {"a full check", {"--full-check"}, 0, {}},
      {"a stamped floor later than the list",
       {"--signed-after", "4000000000"},
       1,
       {"Older update list refused | The server sent an update list signed at "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install);
    ASSERT_EQ(Update(true).exitCode, 0);
    ASSERT_EQ(ReadBytes(Record()).size(), 8u);
    const std::string accepted = ReadBytes(Record());
    WriteBytes(Record(), "");

    const test_support::RunResult result = Update(true, c.settings);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.out;
    const std::vector<std::string> boxes = BoxLines(result.out);
    ASSERT_EQ(boxes.size(), 1 + c.boxesAfterDamage.size()) << result.out;
    EXPECT_TRUE(boxes[0].starts_with(damaged)) << boxes[0];
    for (size_t i = 0; i < c.boxesAfterDamage.size(); ++i) {
      EXPECT_TRUE(boxes[i + 1].starts_with(c.boxesAfterDamage[i])) << boxes[i + 1];
    }
    if (c.exitCode == 0) {
      // Written anew, the next run has nothing to say.
      EXPECT_EQ(ReadBytes(Record()), accepted);
      const test_support::RunResult next = Update(true, c.settings);
      EXPECT_EQ(next.exitCode, 0) << next.out;
      EXPECT_TRUE(BoxLines(next.out).empty()) << next.out;
    } else {
      EXPECT_EQ(ReadBytes(Record()), "");
    }
  }
}

// Recording the list's signing time is a write like any other: a read-only folder or a
// full disk gets the write-failure box, with its kind, the record's path as a player
// reads it and the system's reason, never "not trusted". The cases need a mount, which
// only root may make; elsewhere the folder is made read-only by its mode and the full
// disk is skipped.
TEST_F(SignedUpdates, ARecordThatCannotBeWrittenIsAWriteFailure) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    // Makes the record's folder fail in this way; the commands undo it.
    std::function<std::vector<std::string>(const fs::path& folder)> prepare;
    int errnum;
    const char* kind;
    const char* reason;
  };
  std::vector<Case> cases = {
      {"a read-only folder",
       [root](const fs::path& folder) -> std::vector<std::string> {
         if (!root) {
           fs::permissions(folder, fs::perms(0555));
           return {"chmod 755 '" + folder.string() + "'"};
         }
         if (std::system(("mount -t tmpfs -o ro,size=1m tmpfs '" + folder.string() + "'").c_str()) != 0) return {};
         return {"umount -l '" + folder.string() + "'"};
       },
       root ? EROFS : EACCES, root ? "READ-ONLY FOLDER!" : "PERMISSION DENIED!",
       root ? "Read-only file system" : "Permission denied"},
  };
  if (root) {
    cases.push_back(
        {"a full folder",
         [](const fs::path& folder) -> std::vector<std::string> {
           if (std::system(("mount -t tmpfs -o size=64k tmpfs '" + folder.string() + "'").c_str()) != 0) return {};
           // Filled to the last block: the next byte written fails.
           std::system(("dd if=/dev/zero of='" + (folder / "filler").string() + "' bs=4096 2>/dev/null").c_str());
           return {"umount -l '" + folder.string() + "'"};
         },
         ENOSPC, "DISK FULL!", "No space left on device"});
  } else {
    std::printf("  [ skipped ] a full folder: needs root to mount a small file system\n");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install);
    fs::create_directories(install / "data");
    const std::vector<std::string> undo = c.prepare(install / "data");
    ASSERT_FALSE(undo.empty()) << "could not prepare the case";
    const test_support::RunResult result = Update(true);
    const bool recorded = fs::exists(Record());
    for (const std::string& command : undo) EXPECT_EQ(std::system(command.c_str()), 0) << command;

    EXPECT_EQ(result.exitCode, 1) << result.out;
    const std::vector<std::string> boxes = BoxLines(result.out);
    ASSERT_EQ(boxes.size(), 1u) << result.out;
    // The errno is the caption; the kind in plain words, then the record and the reason.
    EXPECT_TRUE(boxes[0].starts_with(std::to_string(c.errnum) + " | " + c.kind + "\\n\\n")) << boxes[0];
    EXPECT_TRUE(boxes[0].ends_with("\\n\\n" + Shown(Record()) + ": " + c.reason +
                                   "\\nThe list's signing time could not be recorded, so the list was not used. "
                                   "Nothing was changed."))
        << boxes[0];
    EXPECT_NE(result.out.find("status: Could not update files"), std::string::npos) << result.out;
    EXPECT_FALSE(recorded);
    EXPECT_EQ(Installed(), std::nullopt);
  }
}

// publish replaces a list and its signature one after the other, so a launcher may fetch
// one of each. It fetches the list once more after a pause, between two fetches of the
// signature, before it calls the pair tampered with, and takes the list when any
// signature it fetched signs it: with publishes following each other, the one before the
// list, the one after it, or the one fetched first.
TEST_F(SignedUpdates, APairThatDoesNotMatchIsFetchedOnceMore) {
  // Three lists, each with its signature: the first and second as published, the third
  // one byte longer than the second.
  const fs::path pairs = work.Path() / "pairs";
  fs::create_directories(pairs);
  auto keep = [&](const std::string& n) {
    fs::copy_file(www / "files.xml", pairs / ("files-" + n + ".xml"));
    fs::copy_file(www / "files.xml.minisig", pairs / ("sig-" + n));
  };
  keep("1");
  WriteGame(kVersion2);
  Publish(keys / "publish.key");
  keep("2");
  WriteBytes(www / "files.xml", ReadBytes(www / "files.xml") + "\n");
  SignListAt(static_cast<uint64_t>(std::time(nullptr)) + 1, "www");
  keep("3");
  for (const std::string n : {"1", "2", "3"}) fs::copy_file(pairs / ("files-" + n + ".xml"), www / ("files-" + n + ".xml"));
  for (const std::string n : {"1", "2", "3"}) fs::copy_file(pairs / ("sig-" + n), www / ("sig-" + n));

  auto replies = [](std::vector<std::string> files) {
    std::string json = "[";
    for (size_t i = 0; i < files.size(); ++i) json += (i ? ", " : "") + std::string(R"({"body_file": ")") + files[i] + "\"}";
    return json + "]";
  };
  struct Case {
    const char* name;
    // Given out in turn, the last one repeats: the lists fetched, and the signatures (the
    // first pair's, then the one before and the one after the list fetched again).
    std::vector<std::string> lists, signatures;
    int exitCode;
    std::optional<std::string> installed;
  } cases[] = {
      {"the signature before the list fetched again", {"files-1.xml", "files-2.xml"}, {"sig-2", "sig-2", "sig-3"}, 0,
       kVersion2},
      {"the signature after it", {"files-1.xml", "files-2.xml"}, {"sig-3", "sig-1", "sig-2"}, 0, kVersion2},
      {"the first signature", {"files-1.xml", "files-2.xml"}, {"sig-2", "sig-3"}, 0, kVersion2},
      {"none of them", {"files-1.xml", "files-2.xml"}, {"sig-3", "sig-1"}, 1, std::nullopt},
      {"the list stays as it is", {"files-1.xml"}, {"sig-2"}, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install);
    TestServer pairServer{{.root = www,
                           .scriptJson = R"({"routes": {"POST /download.php": {"batch": true}, "/files.xml": )" +
                                         replies(c.lists) + R"(, "/files.xml.minisig": )" + replies(c.signatures) +
                                         "}}"}};
    const test_support::RunResult result = Update(true, {"--list-retry-ms", "10"}, pairServer.Url("/"));
    EXPECT_EQ(result.exitCode, c.exitCode) << result.out;
    EXPECT_EQ(Installed(), c.installed);
    std::vector<std::string> asked;
    for (const auto& request : pairServer.Requests()) {
      if (request.method == "GET") asked.push_back(request.path);
    }
    // The first pair is asked for at once, in either order.
    if (asked.size() >= 2) std::sort(asked.begin(), asked.begin() + 2);
    const std::vector<std::string> again = {"/files.xml", "/files.xml.minisig", "/files.xml.minisig", "/files.xml",
                                            "/files.xml.minisig"};
    EXPECT_EQ(std::vector<std::string>(asked.begin(), asked.begin() + std::min(again.size(), asked.size())), again);
    if (c.exitCode != 0) {
      EXPECT_EQ(asked.size(), again.size());
      EXPECT_EQ(BoxLines(result.out),
                std::vector<std::string>{"Update list not trusted | files.xml does not match its signature: the list or "
                                         "its signed comment was changed after signing. Nothing was changed."});
    }
  }
}

// The launcher's channel and earliest time mean something only with a key: without one
// they are wrong arguments, as are values that are none.
TEST_F(SignedUpdates, ChannelAndEarliestTimeAreArgumentsOfASignedRun) {
  const std::string pub = (keys / "publish.pub").string();
  const struct {
    std::vector<std::string> args;
    const char* named;
  } cases[] = {
      {{"--channel", "live"}, "--channel and --signed-after need --public-key"},
      {{"--signed-after", "5"}, "--channel and --signed-after need --public-key"},
      {{"--public-key", pub, "--channel", "a\tb"}, "--channel: a channel name must be UTF-8 text"},
      {{"--public-key", pub, "--signed-after", "-5"}, "--signed-after needs a time in Unix seconds"},
      {{"--public-key", pub, "--list-retry-ms", "60001"}, "--list-retry-ms needs a number of milliseconds"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {UPDATER_PROGRAM, "--address", server.Url("/"), "--dir", work.Path().string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const test_support::RunResult result = RunProgram(argv);
    EXPECT_EQ(result.exitCode, 2) << result.err;
    EXPECT_NE(result.err.find(c.named), std::string::npos) << result.err;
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
