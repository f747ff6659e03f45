// The publish tool: which names it refuses, the list it writes as the launcher reads
// it, and what a second publish keeps.
#include <fcntl.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "Units/trust/Channel.h"
#include "Units/trust/Signature.h"
#include "Units/list/UpdateList.h"
#include "platform/Desktop.h"
#include "platform/digest/Md5.h"
#include "platform/Text.h"
#include "platform/digest/Sha256.h"
#include "tests/support/RunProgram.h"
#include "tests/support/Bzip2.h"
#include "tests/support/RecordingDesktop.h"
#include "tests/support/TestServer.h"
#include "tools/publish/Publish.h"
#include "tools/publish/SigningKey.h"
#include "tools/publish/WindowsNames.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string Decompress(const std::string& compressed, size_t expected_size) {
  return test_support::Bunzip2(compressed, expected_size);
}

void SetModificationTime(const fs::path& path, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Every regular file below `folder` with its content.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    if (item.is_regular_file()) files[item.path().lexically_relative(folder).string()] = ReadFile(item.path());
  }
  return files;
}

std::string Names(const std::map<std::string, std::string>& files) {
  std::string names;
  for (const auto& [name, content] : files) names += name + " (" + std::to_string(content.size()) + " bytes)\n";
  return names;
}

std::string Incompressible(size_t size) {
  std::mt19937 random(7);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

// Limits the size of files this process may write, so that writing beyond it fails
// with EFBIG (the signal that would end the process is ignored meanwhile).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_), 0);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, saved_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*saved_handler_)(int) = SIG_DFL;
};

// Publishes without progress lines; a refusal fails the test.
publish::Summary PublishQuietly(const publish::Options& options) {
  auto summary = publish::Publish(options, [](const std::string&) {});
  if (!summary) {
    ADD_FAILURE() << "publish refused: " << summary.error().Message();
    return {};
  }
  return *summary;
}

// The message of a publish that must be refused; a publish that succeeds fails the test.
std::string RefusalOf(const publish::Options& options) {
  auto summary = publish::Publish(options, [](const std::string&) {});
  if (summary) {
    ADD_FAILURE() << "the publish succeeded";
    return {};
  }
  return summary.error().Message();
}

publish::UpdateList ReadList(const fs::path& file) {
  auto list = publish::ReadUpdateList(file);
  if (!list) {
    ADD_FAILURE() << list.error().Message();
    return {};
  }
  return *list;
}

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::InstallDesktop(&desktop_);
    options_.gameDir = game_.Path();
    options_.outDir = out_.Path();
  }
  void TearDown() override { platform::InstallDesktop(nullptr); }

  publish::UpdateList List() const { return ReadList(out_.Path() / "files.xml"); }
  const publish::ListEntry* Entry(const std::string& list_path) const {
    static publish::UpdateList list;
    list = List();
    for (const auto& entry : list.entries) {
      if (entry.path == list_path) return &entry;
    }
    return nullptr;
  }

  test_support::RecordingDesktop desktop_;
  TempDir game_, out_;
  publish::Options options_;
};

TEST(WindowsPathProblem, TellsWhichPathsAWindowsClientCannotWrite) {
  struct Case {
    std::string path;
    std::string problem_part;  // empty: the path is accepted
  };
  const Case cases[] = {
      {"data/My Files/zażółć.dat", ""},
      {"a&b/it's (1)[2]{3}#%+,;=@^~`.txt", ""},
      {"CONSOLE.txt", ""},
      {"COM10", ""},
      {".hidden", ""},
      {"CON", "device name"},
      {"sub/con.txt", "device name"},
      {"Nul .log", "device name"},
      {"lpt9.cfg", "device name"},
      {"COM\u00B2", "device name"},
      {"a<b", "'<'"},
      {"what?", "'?'"},
      {"star*.dat", "'*'"},
      {"pipe|x", "'|'"},
      {"quo\"te", "'\"'"},
      {"c:drive", "':'"},
      {"tab\there", "control character"},
      {"back\\slash", "backslash"},
      {"trailing.", "dot or a space"},
      {"dir /file", "dot or a space"},
      {std::string(256, 'x'), "longer than 255"},
      {std::string(255, 'x'), ""},
      {std::string("bad\xFF") + "name", "UTF-8"},
      {std::string("over\xC0\xAFlong"), "UTF-8"},
  };
  for (const Case& c : cases) {
    std::string problem = publish::WindowsPathProblem(c.path);
    if (c.problem_part.empty()) {
      EXPECT_EQ(problem, "") << c.path;
    } else {
      EXPECT_NE(problem.find(c.problem_part), std::string::npos) << c.path << " -> " << problem;
    }
  }
  std::string long_path;
  while (long_path.size() <= 4094) long_path += std::string(200, 'd') + "/";
  EXPECT_NE(publish::WindowsPathProblem(long_path + "f").find("longer than 4094 bytes"), std::string::npos);
}

TEST(MatchesGlob, MatchesWholePathsOrNamesAlone) {
  EXPECT_TRUE(publish::MatchesGlob("*.ini", "config/game.ini"));
  EXPECT_TRUE(publish::MatchesGlob("config/*", "config/sub/game.ini"));
  EXPECT_TRUE(publish::MatchesGlob("game.bin", "game.bin"));
  EXPECT_FALSE(publish::MatchesGlob("config/*.ini", "other/config/game.ini"));
  EXPECT_FALSE(publish::MatchesGlob("*.INI", "game.ini"));
}

// The list goes through the launcher's own parser: paths with "&" and non-ASCII
// letters, flags and digests arrive as written, and later time stamps compare greater.
TEST_F(PublishTest, WritesAListTheLauncherReads) {
  game_.Write("bin/game.bin", std::string(5000, 'g'));
  game_.Write("My Files/zażółć & co.txt", "text");
  game_.Write("config/options.ini", "volume=3");
  game_.Write("launcher", "launcher build 2");
  SetModificationTime(game_.Path() / "bin/game.bin", 1600000000);
  SetModificationTime(game_.Path() / "My Files/zażółć & co.txt", 1600000001);
  options_.criticalGlobs = {"bin/*"};
  options_.onceGlobs = {"*.ini"};
  options_.self = game_.Path() / "launcher";
  publish::Summary summary = PublishQuietly(options_);
  EXPECT_EQ(summary.files, 4u);
  EXPECT_EQ(summary.compressed, 4u);

  std::string xml = ReadFile(out_.Path() / "files.xml");
  EXPECT_NE(xml.find("path=\"My Files\\zażółć &amp; co.txt\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("<critical path=\"bin\\game.bin\" size=\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("timestamp=\"5F5E1000\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("once=\"once\" mode=\"644\"/>"), std::string::npos) << xml;

  units::FileSet files;
  units::File self;
  ASSERT_TRUE(units::ParseUpdateList(xml, files, self));
  EXPECT_EQ(self.path, "launcher");
  EXPECT_EQ(self.size, static_cast<int64_t>(fs::file_size(out_.Path() / "launcher.bz2")));
  ASSERT_EQ(files.size(), 3u);  // the launcher is not also a file entry

  std::map<std::string, units::File> by_path;
  for (const units::File& file : files) by_path[file.path] = file;
  const units::File& game = by_path.at("bin\\game.bin");
  const units::File& text = by_path.at("My Files\\zażółć & co.txt");
  const units::File& options = by_path.at("config\\options.ini");
  EXPECT_TRUE(game.critical);
  EXPECT_FALSE(game.once);
  EXPECT_TRUE(options.once);
  EXPECT_FALSE(options.critical);
  EXPECT_FALSE(text.critical || text.once);
  EXPECT_LT(game.timestamp.AsDouble(), text.timestamp.AsDouble());
  EXPECT_EQ(game.size, static_cast<int64_t>(fs::file_size(out_.Path() / "bin/game.bin.bz2")));

  // Each .bz2 holds the file, and the listed digest is that of the file.
  std::string compressed = ReadFile(out_.Path() / "My Files/zażółć & co.txt.bz2");
  EXPECT_EQ(compressed.substr(0, 4), "BZh9");
  EXPECT_EQ(Decompress(compressed, 4), "text");
  EXPECT_EQ(Decompress(ReadFile(out_.Path() / "bin/game.bin.bz2"), 5000), std::string(5000, 'g'));
  auto on_disk = platform::Md5OfFile((game_.Path() / "bin/game.bin").string());
  ASSERT_TRUE(on_disk.ok()) << on_disk.error().Message();
  EXPECT_TRUE(std::equal(on_disk->begin(), on_disk->end(), game.hash.begin(), game.hash.end()));
  EXPECT_EQ(Entry("bin\\game.bin")->hash, platform::Md5Hex(*on_disk));
  // Every entry, the launcher's too, is bound by the SHA-256 of its file as well.
  platform::Sha256 sha256;
  sha256.Update(std::string(5000, 'g').data(), 5000);
  ASSERT_TRUE(game.sha256);
  EXPECT_EQ(*game.sha256, sha256.Final());
  sha256.Update("launcher build 2", 16);
  ASSERT_TRUE(self.sha256);
  EXPECT_EQ(*self.sha256, sha256.Final());
  EXPECT_TRUE(text.sha256 && options.sha256);
}

// A file of several bzip2 blocks, compressed on several threads, is still one stream:
// a decoder that stops at the first end of stream reads all of it.
TEST_F(PublishTest, ALargeFileIsOneStreamWhateverTheThreads) {
  std::string content;
  for (unsigned row = 0; content.size() < 3'000'000; ++row) {
    content += "row " + std::to_string(row * 2654435761u % 1000003) + "\tgold\t" + std::to_string(row % 17) + "\n";
  }
  content += Incompressible(700'000);
  game_.Write("data/world.pak", content);
  game_.Write("readme.txt", "hello");
  for (unsigned jobs : {1u, 3u}) {
    SCOPED_TRACE(jobs);
    options_.jobs = jobs;
    options_.force = true;
    fs::remove(out_.Path() / "data/world.pak.bz2");
    publish::Progress last;
    uint64_t reports = 0;
    options_.progress = [&](const publish::Progress& progress) {
      EXPECT_GE(progress.bytesDone, last.bytesDone);
      last = progress;
      ++reports;
    };
    PublishQuietly(options_);
    // Every byte of both files was read (the unchanged one hashed), and reported in steps.
    EXPECT_EQ(last.filesDone, 2u);
    EXPECT_EQ(last.filesTotal, 2u);
    EXPECT_EQ(last.bytesDone, content.size() + 5);
    EXPECT_EQ(last.bytesTotal, content.size() + 5);
    EXPECT_GT(reports, 3u);
    std::string compressed = ReadFile(out_.Path() / "data/world.pak.bz2");
    EXPECT_TRUE(Decompress(compressed, content.size()) == content);
    EXPECT_EQ(Entry("data\\world.pak")->size, static_cast<int64_t>(compressed.size()));
  }
}

TEST_F(PublishTest, RepublishingKeepsUnchangedFilesAndMakesChangedOnesNewer) {
  game_.Write("same.dat", "unchanged");
  game_.Write("touched.dat", "only the time changes");
  game_.Write("edited.dat", "version 1");
  game_.Write("gone.dat", "removed later");
  for (const char* name : {"same.dat", "touched.dat", "edited.dat", "gone.dat"}) {
    SetModificationTime(game_.Path() / name, 1700000000);
  }
  PublishQuietly(options_);
  const uint64_t first_stamp = Entry("edited.dat")->timestamp;
  struct stat before {};
  ASSERT_EQ(::stat((out_.Path() / "same.dat.bz2").c_str(), &before), 0);

  // The edited file gets an older modification time than before, as a restored backup
  // would: it must still be listed as newer, or clients would trust their old copy.
  game_.Write("edited.dat", "version 2");
  SetModificationTime(game_.Path() / "edited.dat", 1500000000);
  SetModificationTime(game_.Path() / "touched.dat", 1800000000);
  fs::remove(game_.Path() / "gone.dat");
  publish::Summary summary = PublishQuietly(options_);
  EXPECT_EQ(summary.compressed, 1u);
  EXPECT_EQ(summary.kept, 2u);
  EXPECT_EQ(summary.removed, 1u);

  EXPECT_EQ(Entry("same.dat")->timestamp, first_stamp);
  EXPECT_EQ(Entry("touched.dat")->timestamp, first_stamp);
  EXPECT_GT(Entry("edited.dat")->timestamp, first_stamp);
  EXPECT_EQ(Entry("gone.dat"), nullptr);
  EXPECT_FALSE(fs::exists(out_.Path() / "gone.dat.bz2"));
  EXPECT_EQ(Decompress(ReadFile(out_.Path() / "edited.dat.bz2"), 9), "version 2");

  struct stat after {};
  ASSERT_EQ(::stat((out_.Path() / "same.dat.bz2").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // A lost .bz2 is made again; its content did not change, so neither does its stamp.
  fs::remove(out_.Path() / "same.dat.bz2");
  summary = PublishQuietly(options_);
  EXPECT_EQ(summary.compressed, 1u);
  EXPECT_EQ(Entry("same.dat")->timestamp, first_stamp);
  EXPECT_EQ(Decompress(ReadFile(out_.Path() / "same.dat.bz2"), 9), "unchanged");
}

TEST_F(PublishTest, RefusesNamesAWindowsClientCannotWriteAndKeepsTheOldList) {
  game_.Write("fine.dat", "ok");
  PublishQuietly(options_);
  const std::map<std::string, std::string> published = Snapshot(out_.Path());

  struct Case {
    std::string first, second;  // second may be empty
    std::string message_part;
  };
  const Case cases[] = {
      {"aux.txt", "", "aux.txt: the name \"aux.txt\" is a device name"},
      {"Data/Readme.txt", "data/README.TXT", "only in letter case"},
      {"Ä.txt", "ä.txt", "only in letter case"},
      {"map", "MAP/tile.dat", "needs a folder of that name"},
  };
  for (const Case& c : cases) {
    TempDir game;
    game.Write("fine.dat", "ok");
    game.Write(c.first, "x");
    if (!c.second.empty()) game.Write(c.second, "y");
    options_.gameDir = game.Path();
    {
      const std::string error = RefusalOf(options_);
      EXPECT_NE(error.find(c.message_part), std::string::npos) << error;
    }
    // Refused before any work: not one file of the publication changes or appears.
    EXPECT_EQ(Snapshot(out_.Path()), published) << c.first;
  }
}

// A publish that fails after some files were compressed anew changes nothing that is
// published: every old .bz2 and files.xml stay as they were, and no temporary file is
// left behind. The changed files (the launcher too) come before the failing one in the
// order of work, so their new .bz2 files are ready when it fails.
TEST_F(PublishTest, AFailedRepublishLeavesTheOldPublicationUntouched) {
  struct Case {
    std::string what;
    std::function<void(const TempDir& game, const TempDir& out)> break_it;
    rlim_t file_size_limit;  // 0: none
    std::string message_part;
  };
  const Case cases[] = {
      {"a write error", [](const TempDir& game, const TempDir&) { game.Write("z_big.dat", Incompressible(1 << 20)); },
       256 * 1024, "File too large"},
      {"a folder where a .bz2 goes",
       [](const TempDir& game, const TempDir& out) {
         game.Write("z_new.dat", "new");
         fs::create_directories(out.Path() / "z_new.dat.bz2" / "inside");
       },
       0, "is a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir game, out, elsewhere;
    publish::Options options;
    options.gameDir = game.Path();
    options.outDir = out.Path();
    options.self = elsewhere.Path() / "launcher";
    options.jobs = 1;
    elsewhere.Write("launcher", "launcher build 1");
    game.Write("a_changed.dat", "version 1");
    game.Write("b_same.dat", "unchanged");
    game.Write("sub/c_changed.dat", "version 1");
    PublishQuietly(options);
    const std::map<std::string, std::string> before = Snapshot(out.Path());
    ASSERT_EQ(before.size(), 5u);  // files.xml, the launcher and three files

    elsewhere.Write("launcher", "launcher build 2");
    game.Write("a_changed.dat", "version 2");
    game.Write("sub/c_changed.dat", "version 2");
    c.break_it(game, out);
    {
      std::optional<FileSizeLimit> limit;
      if (c.file_size_limit) limit.emplace(c.file_size_limit);
      const std::string error = RefusalOf(options);
      EXPECT_NE(error.find(c.message_part), std::string::npos) << error;
    }
    fs::remove_all(out.Path() / "z_new.dat.bz2");
    const std::map<std::string, std::string> after = Snapshot(out.Path());
    EXPECT_TRUE(after == before) << "before:\n" << Names(before) << "after:\n" << Names(after);

    // Once the cause is gone, the next publish brings the changes.
    fs::remove(game.Path() / "z_big.dat");
    fs::remove(game.Path() / "z_new.dat");
    publish::Summary summary = PublishQuietly(options);
    EXPECT_EQ(summary.compressed, 3u);
    EXPECT_EQ(Decompress(ReadFile(out.Path() / "sub/c_changed.dat.bz2"), 9), "version 2");
    EXPECT_EQ(Decompress(ReadFile(out.Path() / "launcher.bz2"), 16), "launcher build 2");
  }
}

// The longest names whose .bz2 name still fits in a folder (255 bytes) are published,
// first and again after a change: no temporary name may be longer than the .bz2 itself.
TEST_F(PublishTest, PublishesTheLongestNamesWhoseBz2NameFits) {
  for (size_t length : {248u, 251u}) {
    SCOPED_TRACE(length);
    const std::string name = "deep/" + std::string(length - 4, 'n') + ".dat";
    game_.Write(name, "version 1");
    PublishQuietly(options_);
    game_.Write(name, "version 2");
    publish::Summary summary = PublishQuietly(options_);
    EXPECT_EQ(summary.compressed, 1u);
    EXPECT_EQ(Decompress(ReadFile(out_.Path() / (name + ".bz2")), 9), "version 2");
    fs::remove(game_.Path() / name);
  }
}

// A launcher kept in a subfolder of the game is listed by its file name alone (it
// replaces itself beside its own file), its .bz2 lies at the top of the output folder,
// and it is not also an ordinary entry.
TEST_F(PublishTest, ListsALauncherInASubfolderByItsNameAlone) {
  game_.Write("bin/launcher", "launcher build 1");
  game_.Write("bin/game.dat", "game");
  options_.self = game_.Path() / "bin/launcher";
  publish::Summary summary = PublishQuietly(options_);
  EXPECT_EQ(summary.files, 2u);

  publish::UpdateList list = List();
  ASSERT_TRUE(list.self.has_value());
  EXPECT_EQ(list.self->path, "launcher");
  ASSERT_EQ(list.entries.size(), 1u);
  EXPECT_EQ(list.entries[0].path, "bin\\game.dat");
  EXPECT_EQ(list.self->size, static_cast<int64_t>(fs::file_size(out_.Path() / "launcher.bz2")));
  EXPECT_EQ(Decompress(ReadFile(out_.Path() / "launcher.bz2"), 16), "launcher build 1");
  EXPECT_FALSE(fs::exists(out_.Path() / "bin/launcher.bz2"));

  summary = PublishQuietly(options_);
  EXPECT_EQ(summary.kept, 2u);
  EXPECT_EQ(summary.compressed, 0u);

  // A game file of the same name at the top would share the launcher's .bz2.
  const std::string old_list = ReadFile(out_.Path() / "files.xml");
  game_.Write("launcher", "something else");
  {
    const std::string error = RefusalOf(options_);
    EXPECT_NE(error.find("launcher: the launcher (--self) is published under this name too"),
              std::string::npos)
        << error;
  }
  EXPECT_EQ(ReadFile(out_.Path() / "files.xml"), old_list);
  EXPECT_EQ(Decompress(ReadFile(out_.Path() / "launcher.bz2"), 16), "launcher build 1");
}

// An old files.xml that cannot be read is not taken for an empty one: that would drop
// the guarantee that changed files look newer than the copies players have. Nothing is
// written unless the admin insists.
TEST_F(PublishTest, RefusesAnUnreadableOldListUnlessForced) {
  game_.Write("a.dat", "a");
  game_.Write("sub/b.dat", "b");
  struct Case {
    std::string what, list;
  };
  const Case cases[] = {
      {"not XML", "this is no list <"},
      {"cut short", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<files>\n<normal path=\"a.dat\" size=\"4"},
      {"another document", "<html><body/></html>"},
      // Launchers refuse this list, so its entry cannot count as published at time 0.
      {"a time stamp that is no number",
       "<files><normal path=\"a.dat\" size=\"4\" hash=\"0cc175b9c0f1b6a831c399e269772661\" timestamp=\"soon\"/></files>"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir out;
    out.Write("files.xml", c.list);
    options_.outDir = out.Path();
    options_.force = false;
    {
      const std::string error = RefusalOf(options_);
      EXPECT_NE(error.find((out.Path() / "files.xml").string()), std::string::npos) << error;
      EXPECT_NE(error.find("--force"), std::string::npos) << error;
    }
    EXPECT_EQ(out.Read("files.xml"), c.list);
    EXPECT_EQ(std::distance(fs::directory_iterator(out.Path()), fs::directory_iterator()), 1);

    options_.force = true;
    EXPECT_EQ(PublishQuietly(options_).files, 2u);
    publish::UpdateList list = ReadList(out.Path() / "files.xml");
    ASSERT_EQ(list.entries.size(), 2u);
    EXPECT_EQ(list.entries[1].path, "sub\\b.dat");
  }
}

// The command line: an unreadable old list ends the program with status 1 and a message,
// --force publishes.
TEST_F(PublishTest, CommandRefusesAnUnreadableOldListUnlessForced) {
  game_.Write("a.dat", "a");
  out_.Write("files.xml", "<files><normal");
  TempDir logs;
  const std::string errors = (logs.Path() / "errors.txt").string();
  const std::string command = std::string("'") + PUBLISH_PROGRAM + "' '" + game_.Path().string() + "' '" +
                              out_.Path().string() + "'";
  int status = std::system((command + " >/dev/null 2>'" + errors + "'").c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(ReadFile(errors).find("give --force"), std::string::npos) << ReadFile(errors);
  EXPECT_EQ(out_.Read("files.xml"), "<files><normal");
  EXPECT_FALSE(fs::exists(out_.Path() / "a.dat.bz2"));

  status = std::system((command + " --force >/dev/null 2>'" + errors + "'").c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << ReadFile(errors);
  EXPECT_EQ(Decompress(ReadFile(out_.Path() / "a.dat.bz2"), 1), "a");
}

TEST_F(PublishTest, LeavesTheOutputFolderOutWhenItLiesInsideTheGame) {
  game_.Write("a.dat", "a");
  options_.outDir = game_.Path() / "server";
  PublishQuietly(options_);
  publish::Summary again = PublishQuietly(options_);
  EXPECT_EQ(again.files, 1u);
  EXPECT_EQ(again.kept, 1u);
}

// Every entry carries the file's own length as usize, whether compressed in this run or
// kept; a list written before usize existed still reads, its entries without it.
TEST_F(PublishTest, WritesTheUncompressedSizeOfEveryEntry) {
  TempDir elsewhere;
  elsewhere.Write("launcher", "launcher build 1");
  game_.Write("empty.dat", "");
  game_.Write("sub/big.dat", Incompressible(70000));
  options_.self = elsewhere.Path() / "launcher";
  for (int run = 0; run < 2; ++run) {  // compressed, then kept
    SCOPED_TRACE(run);
    PublishQuietly(options_);
    publish::UpdateList list = List();
    ASSERT_TRUE(list.self.has_value());
    EXPECT_EQ(list.self->usize, std::optional<uint64_t>(16));
    ASSERT_EQ(list.entries.size(), 2u);
    EXPECT_EQ(list.entries[0].usize, std::optional<uint64_t>(0));
    EXPECT_EQ(list.entries[1].usize, std::optional<uint64_t>(70000));
    const std::string xml = ReadFile(out_.Path() / "files.xml");
    EXPECT_NE(xml.find("path=\"sub\\big.dat\" size=\"" + std::to_string(list.entries[1].size) + "\" usize=\"70000\""),
              std::string::npos)
        << xml;
  }

  TempDir old;
  old.Write("files.xml", "<files><normal path=\"a.dat\" size=\"14\" hash=\"0cc175b9c0f1b6a831c399e269772661\" "
                         "timestamp=\"10\"/></files>");
  publish::UpdateList list = ReadList(old.Path() / "files.xml");
  ASSERT_EQ(list.entries.size(), 1u);
  EXPECT_FALSE(list.entries[0].usize.has_value());
  EXPECT_EQ(publish::FormatUpdateList(list).find("usize"), std::string::npos);
}

// A symbolic link is published with the content it leads to, so one that leads outside
// the game folder (directly or through another link) is refused and nothing is written;
// a link to a file inside is published.
TEST_F(PublishTest, RefusesASymbolicLinkLeadingOutsideTheGameFolder) {
  TempDir outside;
  outside.Write("private.key", "secret");
  game_.Write("real.dat", "inside");
  fs::create_symlink(game_.Path() / "real.dat", game_.Path() / "alias.dat");
  PublishQuietly(options_);
  EXPECT_EQ(Decompress(ReadFile(out_.Path() / "alias.dat.bz2"), 6), "inside");
  const std::map<std::string, std::string> published = Snapshot(out_.Path());

  struct Case {
    const char* what;
    std::function<void(const fs::path& game)> make;
  } cases[] = {
      {"absolute link", [&](const fs::path& game) { fs::create_symlink(outside.Path() / "private.key", game / "key"); }},
      {"relative link", [&](const fs::path& game) {
         fs::create_directories(game / "sub");
         fs::create_symlink(fs::relative(outside.Path() / "private.key", game / "sub"), game / "sub/key");
       }},
      {"through a link inside", [&](const fs::path& game) {
         fs::create_symlink(outside.Path() / "private.key", game / ".hop");
         fs::create_symlink(game / ".hop", game / "key");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir game;
    game.Write("real.dat", "inside");
    fs::create_symlink(game.Path() / "real.dat", game.Path() / "alias.dat");
    c.make(game.Path());
    options_.gameDir = game.Path();
    const std::string error = RefusalOf(options_);
    EXPECT_NE(error.find("is a symbolic link to " + (outside.Path() / "private.key").string()), std::string::npos)
        << error;
    EXPECT_NE(error.find("outside the game folder"), std::string::npos) << error;
    EXPECT_TRUE(Snapshot(out_.Path()) == published) << Names(Snapshot(out_.Path()));
  }
}

// A process that writes a text into a FIFO once a reader has opened it. It is ended
// and reaped when it goes out of scope, whether or not a reader came.
class FifoWriter {
 public:
  FifoWriter(const fs::path& fifo, const std::string& text) {
    std::vector<std::string> args = {"/bin/sh", "-c", "printf '%s' \"$1\" > \"$2\"", "writer", text, fifo.string()};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  }
  ~FifoWriter() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  FifoWriter(const FifoWriter&) = delete;
  FifoWriter& operator=(const FifoWriter&) = delete;

 private:
  pid_t pid_ = -1;
};

// Between listing the game folder and reading a file, something else (a build step, a
// second user) may put another thing under the file's name. Here a second process does
// it at that very moment: publish must read only the file it listed, and refuse what is
// no longer it, rather than publish the secret key a link leads to or wait for good on
// a FIFO while it holds the output folder's lock.
TEST_F(PublishTest, AFileReplacedAfterTheFolderWasListedIsNeverReadInItsPlace) {
  TempDir outside;
  outside.Write("private.key", "the secret signing key");
  const std::string key_path = (outside.Path() / "private.key").string();
  struct Case {
    const char* what;
    std::string swap;        // shell commands run in the game folder after the listing
    std::string refused;     // the refused file's name; empty: published
    std::string refusal;
    std::string published;   // alias.dat's content when published
    bool fifoWriter = false; // a process then writes into game.dat once a reader opens it
  } cases[] = {
      {"a file replaced by a symbolic link", "rm game.dat && ln -s '" + key_path + "' game.dat", "game.dat",
       "replaced by a symbolic link", ""},
      // Without the writer a blocking open would wait for good; with it such an open
      // returns, and publish would read what the writer sends.
      {"a file replaced by a FIFO", "rm game.dat && mkfifo game.dat", "game.dat", "replaced by a FIFO", "", true},
      {"a file replaced by another one", "printf 'another' > new.dat && mv new.dat game.dat", "game.dat",
       "replaced by another file", ""},
      // A link is read through the file it led to when it was checked.
      {"a link turned to lead outside", "ln -sfn '" + key_path + "' alias.dat", "", "", "inside"},
      // Refused for the link, listed first, which is read through that file.
      {"the file a link leads to replaced by a link", "rm real.dat && ln -s '" + key_path + "' real.dat",
       "alias.dat", "replaced by a symbolic link", ""},
  };
  options_.jobs = 1;  // one file after the other, in the order of their names
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir game, out;
    game.Write("game.dat", "game data");
    game.Write("real.dat", "inside");
    fs::create_symlink("real.dat", game.Path() / "alias.dat");
    options_.gameDir = game.Path();
    options_.outDir = out.Path();
    std::optional<FifoWriter> writer;
    options_.afterListing = [&] {
      const test_support::RunResult swapped =
          test_support::RunProgram({"/bin/sh", "-c", "cd '" + game.Path().string() + "' && " + c.swap});
      ASSERT_EQ(swapped.exitCode, 0) << swapped.err;
      if (c.fifoWriter) writer.emplace(game.Path() / "game.dat", "from the pipe");
    };
    auto summary = publish::Publish(options_, [](const std::string&) {});
    writer.reset();
    for (const auto& [name, content] : Snapshot(out.Path())) {
      if (!name.ends_with(".bz2")) continue;
      EXPECT_EQ(Decompress(content, 100).find("secret"), std::string::npos) << name;
      EXPECT_EQ(Decompress(content, 100).find("pipe"), std::string::npos) << name;
    }
    if (c.refused.empty()) {
      if (!summary) {
        ADD_FAILURE() << summary.error().Message();
        continue;
      }
      EXPECT_EQ(Decompress(ReadFile(out.Path() / "alias.dat.bz2"), 100), c.published);
      continue;
    }
    if (summary) {
      ADD_FAILURE() << "published";
      continue;
    }
    const std::string error = summary.error().Message();
    EXPECT_NE(error.find("cannot publish " + (game.Path() / c.refused).string() + ": it was " + c.refusal),
              std::string::npos)
        << error;
    EXPECT_TRUE(Snapshot(out.Path()).empty()) << Names(Snapshot(out.Path()));
    EXPECT_FALSE(fs::exists(out.Path() / publish::kPublishLockName));
  }
}

// A file that changes while it is read would be published as a mix of its old and new
// bytes, under a digest of that mix: refused, with its path. The change comes while the
// first block is being read (from the progress report, which runs in the reading thread).
TEST_F(PublishTest, AFileThatChangesWhileItIsReadIsRefused) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
  } cases[] = {
      {"it grows", [](const fs::path& file) { std::ofstream(file, std::ios::app) << "more"; }},
      {"it is rewritten in place with as many bytes",
       [](const fs::path& file) {
         std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
         f.write("X", 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir game, out;
    game.Write("data.pak", Incompressible(3'000'000));
    SetModificationTime(game.Path() / "data.pak", 1700000000);
    options_.gameDir = game.Path();
    options_.outDir = out.Path();
    bool changed = false;
    options_.progress = [&](const publish::Progress& progress) {
      if (changed || progress.bytesDone == 0) return;
      changed = true;
      c.change(game.Path() / "data.pak");
    };
    const std::string error = RefusalOf(options_);
    EXPECT_TRUE(changed);
    EXPECT_NE(error.find("cannot publish " + (game.Path() / "data.pak").string() + ": it changed while it was read"),
              std::string::npos)
        << error;
    EXPECT_TRUE(Snapshot(out.Path()).empty()) << Names(Snapshot(out.Path()));
  }
}

// A kept .bz2 is trusted by its size only while nothing has touched it since files.xml
// was written. One changed later (a damaged copy, a botched upload: here bytes of the
// same size) is decoded and, unless it holds its file, compressed again under the same
// time stamp; --verify decodes every kept one, whatever its times say.
TEST_F(PublishTest, AKeptBz2ThatNoLongerHoldsItsFileIsCompressedAgain) {
  const std::string content = "version 1 of the map";
  const std::string other = "version 2 of the map";
  ASSERT_EQ(test_support::Bzip2(content).size(), test_support::Bzip2(other).size());
  const time_t now = std::time(nullptr);
  struct Case {
    const char* what;
    std::function<std::string(const std::string& published)> damage;  // same-size bytes in its place
    time_t listWritten;     // files.xml's modification time after the damage
    std::optional<time_t> bz2Modified;  // the .bz2's modification time set back afterwards
    bool verify;
  } cases[] = {
      {"garbage after the list was written",
       [](const std::string& published) { return std::string(published.size(), 'x'); }, now - 3600, std::nullopt,
       false},
      {"another sound stream after the list was written",
       [&](const std::string&) { return test_support::Bzip2(other); }, now - 3600, std::nullopt, false},
      {"one flipped byte, its modification time set back",
       [](std::string published) {
         published[published.size() / 2] ^= 0x20;
         return published;
       },
       now - 3600, now - 7200, false},
      {"garbage that looks older than the list, with --verify",
       [](const std::string& published) { return std::string(published.size(), 'x'); }, now + 3600, now - 7200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir game, out;
    game.Write("map.dat", content);
    game.Write("intact.dat", "left alone");
    options_.gameDir = game.Path();
    options_.outDir = out.Path();
    options_.verify = c.verify;
    auto map_entry = [&out] {
      for (const publish::ListEntry& entry : ReadList(out.Path() / "files.xml").entries) {
        if (entry.path == "map.dat") return entry;
      }
      ADD_FAILURE() << "map.dat is not listed";
      return publish::ListEntry{};
    };
    PublishQuietly(options_);
    const uint64_t stamp = map_entry().timestamp;
    const fs::path bz2 = out.Path() / "map.dat.bz2";
    const std::string damaged = c.damage(ReadFile(bz2));
    ASSERT_EQ(damaged.size(), fs::file_size(bz2));
    test_support::WriteBytes(bz2, damaged);
    if (c.bz2Modified) SetModificationTime(bz2, *c.bz2Modified);
    SetModificationTime(out.Path() / "files.xml", c.listWritten);

    std::vector<std::string> lines;
    auto summary = publish::Publish(options_, [&](const std::string& line) { lines.push_back(line); });
    ASSERT_TRUE(summary) << summary.error().Message();
    EXPECT_EQ(summary->compressed, 1u);
    EXPECT_EQ(summary->kept, 1u);
    EXPECT_EQ(Decompress(ReadFile(bz2), 100), content);
    EXPECT_EQ(map_entry().size, static_cast<int64_t>(fs::file_size(bz2)));
    EXPECT_EQ(map_entry().timestamp, stamp);  // the content did not change
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "compressed map.dat (" + std::to_string(fs::file_size(bz2)) +
                            " bytes) again: its published .bz2 no longer decoded to the file"),
              lines.end());
  }
}

// The commit renames the new .bz2 files over the published ones, then replaces
// files.xml. When a rename fails halfway (here: the staged file of the second changed
// file vanishes), the files already renamed get their previous content back, so the
// previous files.xml stays in force with every file it names unchanged.
TEST_F(PublishTest, AFailedRenameWhileCommittingLeavesThePreviousPublication) {
  TempDir elsewhere;
  elsewhere.Write("launcher", "launcher build 1");
  options_.self = elsewhere.Path() / "launcher";
  options_.jobs = 1;
  game_.Write("a.dat", "version 1");
  game_.Write("sub/b.dat", "version 1");
  game_.Write("sub/same.dat", "unchanged");
  PublishQuietly(options_);
  const std::map<std::string, std::string> before = Snapshot(out_.Path());
  ASSERT_EQ(before.size(), 5u);

  elsewhere.Write("launcher", "launcher build 2");
  game_.Write("a.dat", "version 2");
  game_.Write("sub/b.dat", "version 2");
  game_.Write("sub/c_new.dat", "new");
  auto sabotage = [&](const std::string& line) {
    if (line.rfind("compressed sub\\b.dat", 0) != 0) return;
    for (const auto& item : fs::directory_iterator(out_.Path() / "sub")) {
      if (item.path().filename().string().starts_with(".publish-")) fs::remove(item.path());
    }
  };
  auto refused = publish::Publish(options_, sabotage);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("cannot rename into place " + (out_.Path() / "sub/b.dat.bz2").string()),
            std::string::npos)
      << refused.error().Message();
  const std::map<std::string, std::string> after = Snapshot(out_.Path());
  EXPECT_TRUE(after == before) << "before:\n" << Names(before) << "after:\n" << Names(after);
  for (const auto& item : fs::recursive_directory_iterator(out_.Path())) {
    EXPECT_FALSE(item.path().filename().string().starts_with(".")) << item.path();
  }

  // The next publish brings every change.
  publish::Summary summary = PublishQuietly(options_);
  EXPECT_EQ(summary.compressed, 4u);
  EXPECT_EQ(Decompress(ReadFile(out_.Path() / "sub/b.dat.bz2"), 9), "version 2");
  EXPECT_EQ(Decompress(ReadFile(out_.Path() / "launcher.bz2"), 16), "launcher build 2");
}

TEST_F(PublishTest, KeygenWritesAPrivateKeyAndNeverOverwritesOne) {
  TempDir keys;
  auto made = publish::GenerateKeyPair(keys.Path() / "k");
  ASSERT_TRUE(made) << made.error().Message();
  struct stat info {};
  ASSERT_EQ(::stat(made->secretKey.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  auto pub = units::ParsePublicKey(ReadFile(made->publicKey));
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->id, made->key.id);
  const std::string secret = ReadFile(made->secretKey);
  auto again = publish::GenerateKeyPair(keys.Path() / "k");
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Message().find("never overwritten"), std::string::npos);
  EXPECT_EQ(ReadFile(made->secretKey), secret);
}

TEST_F(PublishTest, SignsTheListItWritesAndRefusesAKeyOthersCanRead) {
  TempDir keys;
  auto made = publish::GenerateKeyPair(keys.Path());
  ASSERT_TRUE(made) << made.error().Message();
  game_.Write("a.txt", "alpha");
  options_.signingKey = made->secretKey;
  const auto before = static_cast<uint64_t>(std::time(nullptr));
  PublishQuietly(options_);

  const std::string list = ReadFile(out_.Path() / "files.xml");
  auto signature = units::ParseSignature(ReadFile(out_.Path() / "files.xml.minisig"));
  ASSERT_TRUE(signature) << signature.error().Message();
  EXPECT_EQ(units::VerifySignature(made->key, *signature, list), units::SignatureCheck::Valid);
  ASSERT_TRUE(units::TrustedTime(signature->trustedComment));
  EXPECT_GE(*units::TrustedTime(signature->trustedComment), before);

  // A signature from a clock that ran ahead: the next one is not older than it.
  const uint64_t ahead = before + 100000;
  auto secret = publish::LoadSigningKey(made->secretKey);
  ASSERT_TRUE(secret);
  test_support::WriteBytes(out_.Path() / "files.xml.minisig",
            units::FormatSignatureFile(
                units::Sign(*secret, list, publish::TrustedComment(ahead, out_.Path().filename().string())), "x"));
  game_.Write("a.txt", "alpha 2");
  PublishQuietly(options_);
  signature = units::ParseSignature(ReadFile(out_.Path() / "files.xml.minisig"));
  ASSERT_TRUE(signature);
  EXPECT_EQ(units::TrustedTime(signature->trustedComment), ahead);
  EXPECT_EQ(units::VerifySignature(made->key, *signature, ReadFile(out_.Path() / "files.xml")),
            units::SignatureCheck::Valid);

  // A key the group may read is refused before anything is published.
  const std::string published = ReadFile(out_.Path() / "files.xml");
  ASSERT_EQ(::chmod(made->secretKey.c_str(), 0640), 0);
  game_.Write("a.txt", "alpha 3");
  EXPECT_NE(RefusalOf(options_).find("others may read it (mode 0640)"), std::string::npos);
  EXPECT_EQ(ReadFile(out_.Path() / "files.xml"), published);
  ASSERT_EQ(::chmod(made->secretKey.c_str(), 0600), 0);

  // The public key given by mistake is readable by all, as it should be: the refusal
  // says what it is, not that others may read it.
  ASSERT_EQ(::chmod(made->publicKey.c_str(), 0644), 0);
  options_.signingKey = made->publicKey;
  const std::string public_refusal = RefusalOf(options_);
  EXPECT_NE(public_refusal.find("refusing " + made->publicKey.string() + ": this is a public key, not a secret key"),
            std::string::npos)
      << public_refusal;
  EXPECT_EQ(public_refusal.find("others may read it"), std::string::npos) << public_refusal;
  EXPECT_EQ(ReadFile(out_.Path() / "files.xml"), published);

  // Published without a key, the list's old signature would no longer match: it goes.
  options_.signingKey.reset();
  PublishQuietly(options_);
  EXPECT_FALSE(fs::exists(out_.Path() / "files.xml.minisig"));
}

}  // namespace

namespace {

// What players get of each file's permission bits: execute bits and read for group and
// others; never write for others, set-uid, set-gid or sticky. The launcher's parser reads
// them back.
TEST_F(PublishTest, RecordsThePermissionBitsAGameNeeds) {
  struct Case {
    std::string path;
    mode_t on_disk;
    std::string attribute;
    int parsed;
  } cases[] = {
      {"bin/start.sh", 0755, "755", 0755}, {"data/map.txt", 0644, "644", 0644}, {"bin/suid", 04775, "755", 0755},
      {"private.key", 0600, "600", 0600},  {"shared.txt", 0666, "644", 0644},   {"bin/own-tool", 0700, "700", 0700},
      {"readonly.txt", 0444, "644", 0644},
  };
  for (const Case& c : cases) {
    game_.Write(c.path, "content of " + c.path);
    ASSERT_EQ(::chmod((game_.Path() / c.path).c_str(), c.on_disk), 0);
  }
  PublishQuietly(options_);
  const std::string xml = ReadFile(out_.Path() / "files.xml");
  units::FileSet files;
  units::File self;
  ASSERT_TRUE(units::ParseUpdateList(xml, files, self));
  for (const Case& c : cases) {
    std::string list_path = c.path;
    std::replace(list_path.begin(), list_path.end(), '/', '\\');
    const publish::ListEntry* entry = Entry(list_path);
    ASSERT_NE(entry, nullptr) << c.path;
    EXPECT_NE(xml.find("path=\"" + list_path + "\"") , std::string::npos);
    ASSERT_TRUE(entry->mode.has_value()) << c.path;
    EXPECT_EQ(*entry->mode, static_cast<unsigned>(c.parsed)) << c.path;
    units::File probe;
    probe.path = list_path;
    auto parsed = files.find(probe);
    ASSERT_NE(parsed, files.end()) << c.path;
    EXPECT_EQ(parsed->mode, c.parsed) << c.path;
    EXPECT_NE(xml.find("mode=\"" + c.attribute + "\""), std::string::npos) << c.path;
  }
  // A mode-only change keeps the file's .bz2 and time stamp: launchers mend the bits.
  const publish::ListEntry before = *Entry("bin\\start.sh");
  ASSERT_EQ(::chmod((game_.Path() / "bin/start.sh").c_str(), 0644), 0);
  publish::Summary summary = PublishQuietly(options_);
  EXPECT_EQ(summary.compressed, 0u);
  EXPECT_EQ(Entry("bin\\start.sh")->mode, 0644u);
  EXPECT_EQ(Entry("bin\\start.sh")->timestamp, before.timestamp);
}

std::string Md5Of(const std::string& content) {
  platform::Md5 md5;
  md5.Update(content.data(), content.size());
  return platform::Md5Hex(md5.Final());
}

// A file changed, then removed, then published again: the list keeps the earlier
// versions' digests, removed.xml names the removed path with all of them and the folders
// left without files, and files.xml binds removed.xml by its SHA-256.
TEST_F(PublishTest, RemembersRemovedFilesWithTheirVersionsAndBindsTheRecordToTheList) {
  const fs::path record_file = out_.Path() / "removed.xml";
  game_.Write("data/maps/level 2.map", "version 1");
  game_.Write("data/keep.txt", "kept");
  game_.Write("mods/old/plugin.so", "plugin");
  PublishQuietly(options_);
  EXPECT_FALSE(fs::exists(record_file));
  EXPECT_EQ(List().removedSha256, "");

  game_.Write("data/maps/level 2.map", "version 2");
  PublishQuietly(options_);
  EXPECT_EQ(Entry("data\\maps\\level 2.map")->earlier, std::vector<std::string>{Md5Of("version 1")});
  EXPECT_TRUE(Entry("data\\keep.txt")->earlier.empty());

  fs::remove_all(game_.Path() / "data/maps");
  fs::remove_all(game_.Path() / "mods");
  publish::Summary summary = PublishQuietly(options_);
  EXPECT_EQ(summary.recorded, 2u);
  const std::string record_text = ReadFile(record_file);
  EXPECT_EQ(List().removedSha256, platform::Sha256Hex(platform::Sha256Of(record_text)));
  EXPECT_EQ(record_text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<removed>\n"
            "<file path=\"data\\maps\\level 2.map\" hashes=\"" + Md5Of("version 2") + " " + Md5Of("version 1") + "\"/>\n"
            "<file path=\"mods\\old\\plugin.so\" hashes=\"" + Md5Of("plugin") + "\"/>\n"
            "<folder path=\"data\\maps\"/>\n<folder path=\"mods\"/>\n<folder path=\"mods\\old\"/>\n"
            "</removed>\n");
  // The launcher reads the same digest from the list, and the record itself.
  units::FileSet files;
  units::File self;
  std::string digest;
  ASSERT_TRUE(units::ParseUpdateList(ReadFile(out_.Path() / "files.xml"), files, self, &digest));
  EXPECT_EQ(digest, platform::Sha256Hex(platform::Sha256Of(record_text)));

  // A failed publish leaves the record and the list as they were.
  game_.Write("z_new.dat", "new");
  fs::create_directories(out_.Path() / "z_new.dat.bz2" / "inside");
  fs::remove_all(game_.Path() / "data/keep.txt");
  const std::map<std::string, std::string> before = Snapshot(out_.Path());
  RefusalOf(options_);
  EXPECT_TRUE(Snapshot(out_.Path()) == before);
  fs::remove_all(out_.Path() / "z_new.dat.bz2");
  fs::remove(game_.Path() / "z_new.dat");
  game_.Write("data/keep.txt", "kept");

  // Published again: its versions go back into the list; what the record still names
  // is remembered in later runs too.
  game_.Write("data/maps/level 2.map", "version 3");
  PublishQuietly(options_);
  EXPECT_EQ(Entry("data\\maps\\level 2.map")->earlier,
            (std::vector<std::string>{Md5Of("version 2"), Md5Of("version 1")}));
  EXPECT_EQ(ReadFile(record_file),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<removed>\n"
            "<file path=\"mods\\old\\plugin.so\" hashes=\"" + Md5Of("plugin") + "\"/>\n"
            "<folder path=\"mods\"/>\n<folder path=\"mods\\old\"/>\n</removed>\n");
  PublishQuietly(options_);
  EXPECT_NE(ReadFile(record_file).find("plugin.so"), std::string::npos);

  // Nothing removed any more: no record, no digest.
  game_.Write("mods/old/plugin.so", "plugin");
  PublishQuietly(options_);
  EXPECT_FALSE(fs::exists(record_file));
  EXPECT_EQ(List().removedSha256, "");
  EXPECT_EQ(Entry("mods\\old\\plugin.so")->earlier, std::vector<std::string>{});
}

TEST_F(PublishTest, RefusesAnUnreadableRemovalRecordUnlessForced) {
  game_.Write("a.txt", "a");
  out_.Write("removed.xml", "<removed><file path=");
  EXPECT_NE(RefusalOf(options_).find("removed.xml"), std::string::npos);
  EXPECT_FALSE(fs::exists(out_.Path() / "files.xml"));
  options_.force = true;
  PublishQuietly(options_);
  EXPECT_TRUE(fs::exists(out_.Path() / "files.xml"));
  EXPECT_FALSE(fs::exists(out_.Path() / "removed.xml"));
}

// A run whose record is empty removes removed.xml within the commit, before files.xml is
// replaced; when that replacement fails, the record is put back with the old list.
TEST_F(PublishTest, AFailedCommitPutsBackTheRecordItWasRemoving) {
  game_.Write("a.txt", "a");
  game_.Write("b.txt", "b");
  PublishQuietly(options_);
  fs::remove(game_.Path() / "b.txt");
  PublishQuietly(options_);
  ASSERT_TRUE(fs::exists(out_.Path() / "removed.xml"));
  const std::map<std::string, std::string> before = Snapshot(out_.Path());

  game_.Write("b.txt", "b, published again");  // the record is left empty
  {
    // Room for the small .bz2, not for the list.
    FileSizeLimit limit(out_.Read("files.xml").size() / 2);
    EXPECT_NE(RefusalOf(options_).find("File too large"), std::string::npos);
  }
  const std::map<std::string, std::string> after = Snapshot(out_.Path());
  EXPECT_TRUE(after == before) << "before:\n" << Names(before) << "after:\n" << Names(after);
  for (const auto& item : fs::directory_iterator(out_.Path())) {
    EXPECT_FALSE(item.path().filename().string().starts_with(".publish-")) << item.path();
  }

  PublishQuietly(options_);
  EXPECT_FALSE(fs::exists(out_.Path() / "removed.xml"));
  EXPECT_EQ(List().removedSha256, "");
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Someone who may write the web folder but holds no key edits removed.xml. The next
// ordinary publish signs what it carries over, so it takes only the record that the
// previous files.xml binds by its SHA-256: anything else ends the program with status 1
// and leaves the publication as it was; --force starts a new record without the edits.
TEST_F(PublishTest, CommandCarriesOverOnlyTheRemovalRecordItWrote) {
  TempDir keys;
  ASSERT_EQ(test_support::RunProgram({PUBLISH_PROGRAM, "--keygen", keys.Path().string()}).exitCode, 0);
  std::vector<std::string> command = {PUBLISH_PROGRAM, game_.Path().string(), out_.Path().string(), "--sign",
                                      (keys.Path() / "publish.key").string()};
  const fs::path record_file = out_.Path() / "removed.xml";
  const std::string injected = "<file path=\"saves\\player.sav\" hashes=\"" + Md5Of("the player's save") + "\"/>\n";
  auto expect_refused = [&](const std::string& what) {
    SCOPED_TRACE(what);
    const std::map<std::string, std::string> before = Snapshot(out_.Path());
    const test_support::RunResult refused = test_support::RunProgram(command);
    EXPECT_EQ(refused.exitCode, 1) << refused.err;
    EXPECT_TRUE(refused.err.starts_with("publish: ")) << refused.err;
    EXPECT_NE(refused.err.find(record_file.string()), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("--force"), std::string::npos) << refused.err;
    EXPECT_TRUE(Snapshot(out_.Path()) == before) << "before:\n" << Names(before) << "after:\n" << Names(Snapshot(out_.Path()));
  };

  game_.Write("a.txt", "a");
  game_.Write("old/stale.txt", "stale");
  ASSERT_EQ(test_support::RunProgram(command).exitCode, 0);
  // A list that names no record: a removed.xml beside it is not publish's.
  test_support::WriteBytes(record_file, "<removed>\n" + injected + "</removed>\n");
  expect_refused("a record where the list names none");
  fs::remove(record_file);

  fs::remove_all(game_.Path() / "old");
  ASSERT_EQ(test_support::RunProgram(command).exitCode, 0);
  const std::string written = ReadFile(record_file);
  ASSERT_NE(written.find("old\\stale.txt"), std::string::npos) << written;

  struct Case {
    const char* what;
    std::function<void()> tamper;
  } cases[] = {
      {"a path added", [&] { test_support::WriteBytes(record_file, Replaced(written, "</removed>", injected + "</removed>")); }},
      {"a version changed", [&] { test_support::WriteBytes(record_file, Replaced(written, Md5Of("stale"), Md5Of("the player's save"))); }},
      {"the record removed", [&] { fs::remove(record_file); }},
  };
  for (const Case& c : cases) {
    c.tamper();
    expect_refused(c.what);
    // The record put back as publish wrote it is carried over again.
    test_support::WriteBytes(record_file, written);
    const test_support::RunResult again = test_support::RunProgram(command);
    EXPECT_EQ(again.exitCode, 0) << c.what << ": " << again.err;
    EXPECT_EQ(ReadFile(record_file), written) << c.what;
  }

  // --force starts a new record: it names what this run took away, not the edit, nor
  // what the record named before.
  test_support::WriteBytes(record_file, Replaced(written, "</removed>", injected + "</removed>"));
  fs::remove(game_.Path() / "a.txt");
  game_.Write("b.txt", "b");
  command.push_back("--force");
  const test_support::RunResult forced = test_support::RunProgram(command);
  ASSERT_EQ(forced.exitCode, 0) << forced.err;
  const std::string record = ReadFile(record_file);
  EXPECT_EQ(record.find("player.sav"), std::string::npos) << record;
  EXPECT_EQ(record.find("stale.txt"), std::string::npos) << record;
  EXPECT_NE(record.find("<file path=\"a.txt\" hashes=\"" + Md5Of("a") + "\"/>"), std::string::npos) << record;
  EXPECT_EQ(List().removedSha256, platform::Sha256Hex(platform::Sha256Of(record)));
  auto key = units::ParsePublicKey(ReadFile(keys.Path() / "publish.pub"));
  ASSERT_TRUE(key);
  auto signature = units::ParseSignature(ReadFile(out_.Path() / "files.xml.minisig"));
  ASSERT_TRUE(signature);
  EXPECT_EQ(units::VerifySignature(*key, *signature, ReadFile(out_.Path() / "files.xml")), units::SignatureCheck::Valid);
}

}  // namespace

namespace {

// The trusted comment names the channel: the output folder's name unless one is given.
TEST_F(PublishTest, SignsForTheOutputFoldersNameOrTheChannelGiven) {
  TempDir keys;
  auto made = publish::GenerateKeyPair(keys.Path());
  ASSERT_TRUE(made) << made.error().Message();
  game_.Write("a.txt", "alpha");
  struct Case {
    const char* name;
    const char* folder;  // below out_
    std::optional<std::string> channel;
    std::string expected;  // the channel signed; empty: refused
  } cases[] = {
      {"the folder's name", "live", std::nullopt, "live"},
      {"a folder given with a trailing slash", "beta/", std::nullopt, "beta"},
      {"the channel given", "srv-a", "live", "live"},
      {"a channel with a tab", "srv-b", "a\tb", ""},
      {"a folder whose name is no channel name", "bad\x01name", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publish::Options options = options_;
    options.outDir = out_.Path().string() + "/" + c.folder;
    options.signingKey = made->secretKey;
    options.channel = c.channel;
    if (c.expected.empty()) {
      EXPECT_NE(RefusalOf(options).find("channel"), std::string::npos);
      EXPECT_FALSE(fs::exists(fs::path(options.outDir) / "files.xml"));
      continue;
    }
    PublishQuietly(options);
    auto signature = units::ParseSignature(ReadFile(fs::path(options.outDir) / "files.xml.minisig"));
    ASSERT_TRUE(signature) << signature.error().Message();
    const uint64_t seconds = *units::TrustedTime(signature->trustedComment);
    EXPECT_EQ(signature->trustedComment, units::TrustedCommentFor(seconds, c.expected));
  }
  const test_support::RunResult unsigned_channel =
      test_support::RunProgram({PUBLISH_PROGRAM, game_.Path().string(), out_.Path().string(), "--channel", "live"});
  EXPECT_EQ(unsigned_channel.exitCode, 2);
  EXPECT_NE(unsigned_channel.err.find("--channel needs --sign KEYFILE"), std::string::npos) << unsigned_channel.err;
}

// A launcher fetches the list, then its signature. The signature is renamed into place
// first and the list right after it, both written beforehand, so the two renames follow
// each other at once.
TEST_F(PublishTest, RenamesTheSignatureIntoPlaceJustBeforeTheList) {
  TempDir keys;
  auto made = publish::GenerateKeyPair(keys.Path());
  ASSERT_TRUE(made) << made.error().Message();
  options_.signingKey = made->secretKey;
  game_.Write("a.txt", "alpha");
  PublishQuietly(options_);

  const int watch = ::inotify_init1(IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, out_.Path().c_str(), IN_MOVED_TO | IN_CREATE | IN_CLOSE_WRITE), 0);
  game_.Write("a.txt", "alpha 2");
  PublishQuietly(options_);
  // What happened in the folder, in order: a name created, written or renamed into place.
  std::vector<std::string> events;
  alignas(inotify_event) char buffer[64 * 1024];
  for (ssize_t got; (got = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      const std::string name = event->len ? event->name : "";
      const char* what = (event->mask & IN_MOVED_TO) ? "renamed " : (event->mask & IN_CREATE) ? "created " : "written ";
      if (!name.starts_with(".publish-") || !(event->mask & IN_MOVED_TO)) events.push_back(what + name);
      at += sizeof(inotify_event) + event->len;
    }
  }
  ::close(watch);
  auto at = [&](const std::string& event) {
    return std::find(events.begin(), events.end(), event) - events.begin();
  };
  std::string all;
  for (const std::string& event : events) all += event + "\n";
  ASSERT_LT(at("renamed files.xml"), static_cast<long>(events.size())) << all;
  // Next to each other: nothing is created or written between the two renames.
  EXPECT_EQ(at("renamed files.xml.minisig") + 1, at("renamed files.xml")) << all;
}

// files.xml cannot be put in place after its signature was: the signature is put back,
// so the previous pair stays in force.
TEST_F(PublishTest, AListThatCannotBeRenamedPutsBackItsSignature) {
  TempDir keys;
  auto made = publish::GenerateKeyPair(keys.Path());
  ASSERT_TRUE(made) << made.error().Message();
  options_.signingKey = made->secretKey;
  game_.Write("a.txt", "alpha");
  PublishQuietly(options_);
  const std::string signature = ReadFile(out_.Path() / "files.xml.minisig");
  // A folder in the list's place takes no rename; the previous list is then taken as
  // absent (--force).
  fs::remove(out_.Path() / "files.xml");
  fs::create_directories(out_.Path() / "files.xml" / "inside");
  game_.Write("a.txt", "alpha 2");
  options_.force = true;
  const std::string refused = RefusalOf(options_);
  EXPECT_NE(refused.find("files.xml"), std::string::npos) << refused;
  EXPECT_EQ(ReadFile(out_.Path() / "files.xml.minisig"), signature);
  EXPECT_TRUE(fs::is_directory(out_.Path() / "files.xml" / "inside"));
  for (const auto& item : fs::directory_iterator(out_.Path())) {
    EXPECT_FALSE(item.path().filename().string().starts_with(".publish-")) << item.path();
  }
}

// Someone who may write the web folder but holds no key changes files.xml: adds an entry,
// or names an edited removal record by its new digest. The next signed publish would
// carry that over and sign it, so it takes only a previous list that its signature, by
// the same key, still matches: anything else ends the program with status 1, says why,
// and leaves the publication as it was; --force publishes as if there were no previous
// list, without the edits.
TEST_F(PublishTest, CommandTakesOverOnlyAPreviousListSignedWithItsKey) {
  TempDir keys, other;
  ASSERT_EQ(test_support::RunProgram({PUBLISH_PROGRAM, "--keygen", keys.Path().string()}).exitCode, 0);
  ASSERT_EQ(test_support::RunProgram({PUBLISH_PROGRAM, "--keygen", other.Path().string()}).exitCode, 0);
  std::vector<std::string> command = {PUBLISH_PROGRAM, game_.Path().string(), out_.Path().string(), "--sign",
                                      (keys.Path() / "publish.key").string()};
  const fs::path list_file = out_.Path() / "files.xml", signature_file = out_.Path() / "files.xml.minisig",
                 record_file = out_.Path() / "removed.xml";
  game_.Write("a.txt", "a");
  game_.Write("old/stale.txt", "stale");
  ASSERT_EQ(test_support::RunProgram(command).exitCode, 0);
  fs::remove_all(game_.Path() / "old");
  ASSERT_EQ(test_support::RunProgram(command).exitCode, 0);
  const std::string list = ReadFile(list_file), signature = ReadFile(signature_file), record = ReadFile(record_file);
  ASSERT_NE(record.find("old\\stale.txt"), std::string::npos) << record;

  const std::string injected = "<file path=\"saves\\player.sav\" hashes=\"" + Md5Of("the player's save") + "\"/>\n";
  const std::string added = "<normal path=\"evil.sh\" size=\"9\" hash=\"" + Md5Of("evil") + "\" timestamp=\"1\"/>\n";
  auto resign_with = [&](const fs::path& key_file) {
    auto secret = publish::LoadSigningKey(key_file);
    ASSERT_TRUE(secret);
    test_support::WriteBytes(signature_file, units::FormatSignatureFile(
                                                 units::Sign(*secret, ReadFile(list_file), units::TrustedCommentFor(
                                                                                               1, "x")),
                                                 "x"));
  };
  struct Case {
    const char* what;
    std::function<void()> tamper;
    const char* says;
  } cases[] = {
      {"an edited removal record named by its new digest",
       [&] {
         const std::string edited = Replaced(record, "</removed>", injected + "</removed>");
         test_support::WriteBytes(record_file, edited);
         test_support::WriteBytes(list_file, Replaced(list, platform::Sha256Hex(platform::Sha256Of(record)),
                                                      platform::Sha256Hex(platform::Sha256Of(edited))));
       },
       "does not match its signature"},
      {"an entry added", [&] { test_support::WriteBytes(list_file, Replaced(list, "</files>", added + "</files>")); },
       "does not match its signature"},
      {"signed with another key", [&] { resign_with(other.Path() / "publish.key"); }, "is signed with another key"},
      {"not signed", [&] { fs::remove(signature_file); }, "is not signed"},
      {"a damaged signature", [&] { test_support::WriteBytes(signature_file, "untrusted comment: x\n"); },
       "is no valid signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.tamper();
    const std::map<std::string, std::string> before = Snapshot(out_.Path());
    const test_support::RunResult refused = test_support::RunProgram(command);
    EXPECT_EQ(refused.exitCode, 1) << refused.err;
    EXPECT_TRUE(refused.err.starts_with("publish: " + list_file.string()) ||
                refused.err.starts_with("publish: " + signature_file.string()))
        << refused.err;
    EXPECT_NE(refused.err.find(c.says), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("--force"), std::string::npos) << refused.err;
    EXPECT_TRUE(Snapshot(out_.Path()) == before) << "before:\n" << Names(before) << "after:\n" << Names(Snapshot(out_.Path()));
    // Put back as publish wrote them, they are taken over again.
    test_support::WriteBytes(list_file, list);
    test_support::WriteBytes(signature_file, signature);
    test_support::WriteBytes(record_file, record);
  }
  const test_support::RunResult again = test_support::RunProgram(command);
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(ReadFile(record_file), record);

  // --force with both edits in place: a fresh list and record, without either.
  cases[0].tamper();
  test_support::WriteBytes(list_file, Replaced(ReadFile(list_file), "</files>", added + "</files>"));
  command.push_back("--force");
  const test_support::RunResult forced = test_support::RunProgram(command);
  ASSERT_EQ(forced.exitCode, 0) << forced.err;
  EXPECT_NE(forced.out.find("ignored (--force): " + list_file.string() + " does not match its signature"),
            std::string::npos)
      << forced.out;
  EXPECT_EQ(ReadFile(list_file).find("evil.sh"), std::string::npos);
  EXPECT_FALSE(fs::exists(record_file));
  auto key = units::ParsePublicKey(ReadFile(keys.Path() / "publish.pub"));
  ASSERT_TRUE(key);
  auto signed_now = units::ParseSignature(ReadFile(signature_file));
  ASSERT_TRUE(signed_now);
  EXPECT_EQ(units::VerifySignature(*key, *signed_now, ReadFile(list_file)), units::SignatureCheck::Valid);
}

}  // namespace
