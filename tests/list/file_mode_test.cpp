// Permission bits from the list: which texts are modes, what a listed mode becomes on
// disk, and whole runs in which files arrive with their bits and mode-only differences
// are mended without fetching.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Units/list/FileMode.h"
#include "tests/support/UpdateFixture.h"

namespace test_support {
namespace {

const std::string kUpToDate = "All files are up to date, You may start the game";
const std::string kComplete = "Download complete, You may start the game";

mode_t Umask() {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

std::string BatchRoutes() { return R"({"routes": {"POST /download.php": {"batch": true}}})"; }

TEST(ParseMode, TakesOneToFourOctalDigitsOnly) {
  struct Case {
    std::string text;
    int mode;
  } cases[] = {
      {"755", 0755}, {"644", 0644}, {"0755", 0755}, {"4755", 04755}, {"0", 0},
      {"", -1},      {"75a", -1},   {"8", -1},      {"77777", -1},   {" 755", -1}, {"-1", -1}, {"0x1ed", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(units::ParseMode(c.text), c.mode) << '"' << c.text << '"';
}

TEST(ModeToApply, OwnerReadsAndWritesAndNothingWiderThan0755EverArrives) {
  struct Case {
    int listed;
    mode_t applied;  // before the umask
  } cases[] = {
      {0755, 0755}, {0644, 0644}, {0700, 0700}, {0600, 0600},
      {04755, 0755},  // set-uid dropped
      {02755, 0755}, {01755, 0755}, {07777, 0755},
      {0777, 0755},  // write for group and others dropped
      {0666, 0644}, {0, 0600}, {0111, 0711},
  };
  for (const Case& c : cases) EXPECT_EQ(units::ModeToApply(c.listed), c.applied & ~Umask()) << std::oct << c.listed;
}

TEST(MendMode, ChangesARegularFileButNeverALinkOrItsTarget) {
  TempDir dir;
  dir.Write("game.sh", "#!/bin/sh\n");
  const fs::path file = dir.Path() / "game.sh";
  ::chmod(file.c_str(), 0644);
  EXPECT_TRUE(units::MendMode(file.c_str(), 0100644, -1));  // no mode listed: left alone
  EXPECT_EQ(ModeOf(file), 0644u);
  EXPECT_TRUE(units::MendMode(file.c_str(), 0100644, 0755));
  EXPECT_EQ(ModeOf(file), 0755u & ~Umask());

  fs::create_symlink(file, dir.Path() / "link.sh");
  ::chmod(file.c_str(), 0644);
  EXPECT_FALSE(units::MendMode((dir.Path() / "link.sh").c_str(), 0100644, 0755));
  EXPECT_EQ(ModeOf(file), 0644u);
}

// The issue's road: an executable published, fetched, made 0644 on the server and back;
// a player's chmod mended in a quick run and in a full check; a server log without any
// fetch for a mode-only difference.
TEST(FileModes, ArriveWithTheFileAndModeOnlyDifferencesAreMendedWithoutAFetch) {
  TempDir server_root;
  Publication publication(server_root.Path(), {
                                                  {.path = "bin\\start.sh", .content = "#!/bin/sh\n", .mode = 0755},
                                                  {.path = "bin\\helper.sh", .content = "#!/bin/sh\necho\n", .mode = 0755},
                                                  {.path = "data\\map.txt", .content = "map", .mode = 0644},
                                                  {.path = "old.txt", .content = "no mode listed"},
                                                  {.path = "options.ini", .content = "v=1", .once = true, .mode = 0755},
                                              });
  TestServer server({.root = server_root.Path(), .scriptJson = BatchRoutes()});
  Installation installation;
  const mode_t exec = 0755 & ~Umask(), plain = 0644 & ~Umask();

  RunResult first = RunUpdate(installation, server.Url("/"));
  EXPECT_EQ(first.status, kComplete);
  EXPECT_EQ(ModeOf(installation.File("bin\\start.sh")), exec);
  EXPECT_EQ(ModeOf(installation.File("bin\\helper.sh")), exec);
  EXPECT_EQ(ModeOf(installation.File("data\\map.txt")), plain);
  EXPECT_EQ(ModeOf(installation.File("old.txt")), plain);  // as before modes were listed
  EXPECT_EQ(ModeOf(installation.File("options.ini")), exec);

  struct Step {
    const char* name;
    std::function<void()> change;
    bool fullCheck;
    mode_t startMode, mapMode, optionsMode;
  } steps[] = {
      {"player's chmod, quick run",
       [&] {
         ::chmod(installation.File("bin\\start.sh").c_str(), 0644);
         ::chmod(installation.File("data\\map.txt").c_str(), 0700);
         ::chmod(installation.File("options.ini").c_str(), 0600);  // a once file is the player's
       },
       false, exec, plain, 0600},
      {"player's chmod, full check",
       [&] { ::chmod(installation.File("bin\\start.sh").c_str(), 04777); }, true, exec, plain, 0600},
      {"server makes it 0644",
       [&] {
         publication.items[0].mode = 0644;
         publication.WriteList();
       },
       false, plain, plain, 0600},
      {"and back to 0755",
       [&] {
         publication.items[0].mode = 0755;
         publication.WriteList();
       },
       false, exec, plain, 0600},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    const size_t before = server.Requests().size();
    RunResult run = RunUpdate(installation, server.Url("/"), step.fullCheck);
    EXPECT_EQ(run.status, kUpToDate);
    EXPECT_TRUE(run.boxes.empty());
    const std::vector<std::string> requests = RequestLines(server);
    EXPECT_EQ(std::vector<std::string>(requests.begin() + static_cast<long>(before), requests.end()),
              std::vector<std::string>{"GET /files.xml"});
    EXPECT_EQ(ModeOf(installation.File("bin\\start.sh")), step.startMode);
    EXPECT_EQ(ModeOf(installation.File("data\\map.txt")), step.mapMode);
    EXPECT_EQ(ModeOf(installation.File("options.ini")), step.optionsMode);
  }
}

// Without a listed mode a file keeps its own bits, but never more than 0755: set-uid,
// set-gid, sticky and write for group and others go, on a file that is fetched over an
// installed one and on a current one that a quick run or a full check finds.
TEST(FileModes, WithoutAListedModeAFileKeepsItsBitsButNothingWiderThan0755) {
  struct Case {
    mode_t installed, kept;
  } cases[] = {{04711, 0711}, {02755, 0755}, {01755, 0755}, {06777, 0755}, {0666, 0644}, {0700, 0700}, {0640, 0640}};
  TempDir server_root;
  std::vector<Item> items;
  for (const Case& c : cases) items.push_back({.path = "bin\\f" + std::to_string(c.installed), .content = "new"});
  Publication publication(server_root.Path(), items);
  TestServer server({.root = server_root.Path(), .scriptJson = BatchRoutes()});
  Installation installation;
  auto giveInstalledBits = [&] {
    for (const Case& c : cases) {
      const fs::path file = installation.File("bin\\f" + std::to_string(c.installed));
      ASSERT_EQ(::chmod(file.c_str(), c.installed), 0);
      ASSERT_EQ(ModeOf(file), c.installed);
    }
  };
  fs::create_directories(installation.Path() / "bin");
  for (const Case& c : cases) WriteFile(installation.File("bin\\f" + std::to_string(c.installed)), "old");
  giveInstalledBits();

  RunResult fetched = RunUpdate(installation, server.Url("/"));
  EXPECT_EQ(fetched.status, kComplete);
  for (const Case& c : cases) {
    const fs::path file = installation.File("bin\\f" + std::to_string(c.installed));
    EXPECT_EQ(ReadFile(file), "new");
    EXPECT_EQ(ModeOf(file), c.kept) << "fetched over " << std::oct << c.installed;
  }
  for (bool fullCheck : {false, true}) {
    SCOPED_TRACE(fullCheck ? "full check" : "quick run");
    giveInstalledBits();
    const size_t before = server.Requests().size();
    RunResult checked = RunUpdate(installation, server.Url("/"), fullCheck);
    EXPECT_EQ(checked.status, kUpToDate);
    EXPECT_EQ(server.Requests().size(), before + 1);  // the list alone
    for (const Case& c : cases) {
      EXPECT_EQ(ModeOf(installation.File("bin\\f" + std::to_string(c.installed))), c.kept)
          << "current at " << std::oct << c.installed;
    }
  }
}

// A link in the place of a file whose bits differ: the link's target may lie anywhere,
// so the file is fetched and replaces the link instead of being changed through it.
TEST(FileModes, ALinkWithOtherBitsIsReplacedNotChangedThroughIt) {
  TempDir server_root, elsewhere;
  Publication publication(server_root.Path(), {{.path = "tool.sh", .content = "#!/bin/sh\n", .mode = 0755}});
  TestServer server({.root = server_root.Path(), .scriptJson = BatchRoutes()});
  Installation installation;
  elsewhere.Write("tool.sh", "#!/bin/sh\n");
  ::chmod((elsewhere.Path() / "tool.sh").c_str(), 0644);
  fs::create_symlink(elsewhere.Path() / "tool.sh", installation.File("tool.sh"));

  RunResult run = RunUpdate(installation, server.Url("/"), /*fullCheck=*/true);
  EXPECT_EQ(run.status, kComplete);
  EXPECT_FALSE(fs::is_symlink(installation.File("tool.sh")));
  EXPECT_EQ(ModeOf(installation.File("tool.sh")), 0755 & ~Umask());
  EXPECT_EQ(ModeOf(elsewhere.Path() / "tool.sh"), 0644u);
}

}  // namespace
}  // namespace test_support
