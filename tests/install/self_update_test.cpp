// The program's self-update: which self entry applies, the replacement script, and a real
// replacement of a copy of the headless updater by a different build served as its own
// list entry.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "Units/install/SelfUpdate.h"
#include "platform/Paths.h"
#include "platform/Text.h"
#include "tests/support/UpdateFixture.h"

namespace test_support {
namespace {

const std::string kOddName = "it's a \"new\" launcher $(touch pwned).sh";

// Starts a program and returns its process id; its output goes to outputFile.
pid_t Spawn(const std::vector<std::string>& args, const fs::path& workingDirectory, const fs::path& outputFile) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(workingDirectory.c_str()) != 0) std::_Exit(126);
    FILE* out = std::fopen(outputFile.c_str(), "w");
    if (out != nullptr) {
      ::dup2(fileno(out), STDOUT_FILENO);
      ::dup2(fileno(out), STDERR_FILENO);
    }
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    std::_Exit(127);
  }
  return pid;
}

// Waits until condition holds; gives up after limit (a hang, not a speed measure).
bool WaitUntil(const std::function<bool()>& condition, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

bool IsExecutable(const fs::path& path) {
  return (fs::status(path).permissions() & fs::perms::owner_exec) != fs::perms::none;
}

TEST(ReplacementScript, QuotesEveryNameSoNoCharacterChangesWhatRuns) {
  units::ReplacementScript script{.launcherFolder = "/opt/my game/",
                                  .processId = 4242,
                                  .runningName = "old launcher",
                                  .entryPath = kOddName,
                                  .renameNew = true,
                                  .arguments = {"--address", "http://h/a b/"}};
  EXPECT_EQ(units::ReplacementScriptText(script),
            "#!/bin/sh\n"
            "cd '/opt/my game/' || exit 1\n"
            "i=0\n"
            "while kill -0 4242 2>/dev/null && [ \"$i\" -lt 10 ]; do sleep 0.1; i=$((i + 1)); done\n"
            "kill -0 4242 2>/dev/null && kill -TERM 4242 2>/dev/null\n"
            "i=0\n"
            "while kill -0 4242 2>/dev/null && [ \"$i\" -lt 50 ]; do sleep 0.1; i=$((i + 1)); done\n"
            "kill -0 4242 2>/dev/null && kill -KILL 4242 2>/dev/null\n"
            "while kill -0 4242 2>/dev/null; do sleep 0.1; done\n"
            "rm -f -- 'old launcher'\n"
            "mv -f -- 'it'\\''s a \"new\" launcher $(touch pwned).sh.new' 'it'\\''s a \"new\" launcher $(touch pwned).sh'\n"
            "chmod +x -- 'it'\\''s a \"new\" launcher $(touch pwned).sh'\n"
            "'./it'\\''s a \"new\" launcher $(touch pwned).sh' '--address' 'http://h/a b/' </dev/null >/dev/null 2>&1 &\n"
            "rm -f -- update.sh\n");
  script.renameNew = false;
  EXPECT_EQ(units::ReplacementScriptText(script).find("mv "), std::string::npos);
}

TEST(ReplacementScript, RunsAsWrittenForANameWithQuotesAndSpaces) {
  test_support::TempDir folder;
  const fs::path dir = folder.Path();
  WriteFile(dir / "old launcher", "old");
  // The new launcher records the arguments it was started with, under a second name
  // first, so that ran.txt never shows up half written.
  WriteFile(dir / (kOddName + ".new"), "#!/bin/sh\nprintf '%s\\n' \"$@\" > ran.tmp && mv ran.tmp ran.txt\n");
  pid_t running = Spawn({"/bin/sleep", "30"}, dir, dir / "sleep.out");
  ASSERT_GT(running, 0);

  units::ReplacementScript script{.launcherFolder = dir.string() + "/",
                                  .processId = running,
                                  .runningName = "old launcher",
                                  .entryPath = kOddName,
                                  .renameNew = true,
                                  .arguments = {"--address", "http://h/a b/", "it's"}};
  WriteFile(dir / "update.sh", units::ReplacementScriptText(script));
  pid_t shell = Spawn({"/bin/sh", (dir / "update.sh").string()}, "/", dir / "sh.out");
  // The running launcher was asked to end (and is reaped here, as its parent would).
  int status = 0;
  ASSERT_EQ(::waitpid(running, &status, 0), running);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);

  ASSERT_EQ(::waitpid(shell, &status, 0), shell);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir / "ran.txt"); }, std::chrono::seconds(20)));
  EXPECT_EQ(ReadFile(dir / "ran.txt"), "--address\nhttp://h/a b/\nit's\n");
  EXPECT_FALSE(fs::exists(dir / "old launcher"));
  EXPECT_FALSE(fs::exists(dir / (kOddName + ".new")));
  EXPECT_TRUE(IsExecutable(dir / kOddName));
  EXPECT_FALSE(fs::exists(dir / "update.sh"));
  EXPECT_FALSE(fs::exists(dir / "pwned"));
  EXPECT_FALSE(fs::exists("/pwned"));
}

// A launcher that does not end when asked is ended; the new build starts only after it.
TEST(ReplacementScript, NewBuildNeverStartsBesideTheOldProcess) {
  test_support::TempDir folder;
  const fs::path dir = folder.Path();
  WriteFile(dir / "launcher", "old");
  pid_t stubborn = Spawn({"/bin/sh", "-c", "trap '' TERM; while :; do sleep 0.1; done"}, dir, dir / "old.out");
  ASSERT_GT(stubborn, 0);
  // The new build notes whether the old process was still there when it started.
  WriteFile(dir / "launcher.new", "#!/bin/sh\nif kill -0 " + std::to_string(stubborn) +
                                      " 2>/dev/null; then echo beside > started; else echo after > started; fi\n");
  units::ReplacementScript script{.launcherFolder = dir.string() + "/",
                                  .processId = stubborn,
                                  .runningName = (dir / "launcher").string(),
                                  .entryPath = (dir / "launcher").string(),
                                  .renameNew = true,
                                  .arguments = {}};
  WriteFile(dir / "update.sh", units::ReplacementScriptText(script));
  pid_t shell = Spawn({"/bin/sh", (dir / "update.sh").string()}, "/", dir / "sh.out");
  // The old process is reaped here, so the script's kill -0 sees it gone once it ended.
  int status = 0;
  ASSERT_EQ(::waitpid(stubborn, &status, 0), stubborn);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_EQ(::waitpid(shell, &status, 0), shell);
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(dir / "started").value_or("").ends_with("\n"); },
                        std::chrono::seconds(20)));
  EXPECT_EQ(ReadFile(dir / "started"), "after\n");
}

TEST(SelfEntryIsThisProgram, OnlyTheProgramsOwnFileInItsOwnFolder) {
  test_support::TempDir installation;
  fs::create_directories(installation.Path() / "Bin");
  const fs::path program = installation.Path() / "Bin" / "Launcher";
  WriteFile(program, "me");
  struct Case {
    std::string path;
    bool isThis;
  } cases[] = {
      {"Bin\\Launcher", true},
      {"bin\\launcher", true},  // letter case aside, as every list path
      {"Launcher", false},      // the program's name at the top: a game file
      {"Bin\\Other", false},
      {"Other\\Launcher", false},
      {"Bin\\", false},
  };
  for (const Case& c : cases) {
    units::File entry;
    entry.path = c.path;
    EXPECT_EQ(units::SelfEntryIsThisProgram(entry, installation.Path().string() + "/", program), c.isThis)
        << c.path;
  }
}

TEST(SelfUpdate, UpdaterReplacesItselfAndRunsAgainWithItsArguments) {
  const std::string oldBuild = *ReadFile(UPDATER_PROGRAM);
  const std::string newBuild = oldBuild + "\n-- a different build --\n";
  test_support::TempDir server_root;
  Publication publication(server_root.Path(), {{.path = "game\\readme.txt", .content = "hello"}},
                          Item{.path = "updater", .content = newBuild});
  test_support::TestServer server(
      {.root = server_root.Path(), .scriptJson = R"({"routes": {"POST /download.php": {"batch": true}}})"});

  test_support::TempDir app;
  const fs::path copy = app.Path() / "updater";
  WriteFile(copy, oldBuild);
  fs::permissions(copy, fs::perms::owner_all, fs::perm_options::add);

  // The program's output goes outside its folder, which must hold only what the run made.
  // It is started from the folder above its own, naming its folder relatively.
  test_support::TempDir logs;
  pid_t first = Spawn({copy.string(), "--address", server.Url("/"), "--dir", app.Path().filename().string()},
                      app.Path().parent_path(), logs.Path() / "first.out");
  int status = 0;
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  // The new build ran in the old one's place: its run is the process's output and exit
  // code, and the game files are up to date once the process has ended.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << *ReadFile(logs.Path() / "first.out");
  const std::string output = *ReadFile(logs.Path() / "first.out");
  EXPECT_NE(output.find("status: Download complete, You may start the game"), std::string::npos) << output;
  EXPECT_TRUE(fs::exists(app.Path() / "data.dat"));
  EXPECT_FALSE(fs::exists(app.Path() / "update.sh"));
  EXPECT_TRUE(ReadFile(copy) == newBuild);
  EXPECT_TRUE(IsExecutable(copy));
  EXPECT_FALSE(fs::exists(app.Path() / "updater.new"));
  EXPECT_EQ(ReadFile(app.Path() / "game" / "readme.txt"), "hello");

  std::vector<std::string> requests = RequestLines(server);
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "GET /files.xml"), 2);
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "GET /updater.bz2"), 1);
}

// An installation of another launcher: the updater neither fetches that launcher nor
// replaces itself with it, and brings the game files up to date.
TEST(SelfUpdate, UpdaterLeavesAnotherProgramsSelfEntryAlone) {
  const std::string build = *ReadFile(UPDATER_PROGRAM);
  test_support::TempDir server_root;
  Publication publication(server_root.Path(), {{.path = "game\\readme.txt", .content = "hello"}},
                          Item{.path = "Launcher.exe", .content = "MZ a launcher for another system"});
  test_support::TestServer server(
      {.root = server_root.Path(), .scriptJson = R"({"routes": {"POST /download.php": {"batch": true}}})"});

  // Also when it updates a folder other than its own under its own name.
  test_support::TempDir app, other, logs;
  const fs::path copy = app.Path() / "updater";
  WriteFile(copy, build);
  fs::permissions(copy, fs::perms::owner_all, fs::perm_options::add);
  for (const fs::path& dir : {app.Path(), other.Path()}) {
    const fs::path log = logs.Path() / (dir.filename().string() + ".out");
    pid_t child = Spawn({copy.string(), "--address", server.Url("/"), "--dir", dir.string()}, dir, log);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << *ReadFile(log);
    EXPECT_EQ(ReadFile(dir / "game" / "readme.txt"), "hello");
    EXPECT_FALSE(fs::exists(dir / "Launcher.exe"));
    EXPECT_FALSE(fs::exists(dir / "update.sh"));
  }
  EXPECT_TRUE(ReadFile(copy) == build);

  // Its own name in another folder is not itself either.
  Publication own(server_root.Path(), {{.path = "game\\readme.txt", .content = "hello"}},
                  Item{.path = "updater", .content = build + "-- a different build --"});
  const fs::path log = logs.Path() / "own.out";
  pid_t child = Spawn({copy.string(), "--address", server.Url("/"), "--dir", other.Path().string()}, other.Path(), log);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << *ReadFile(log);
  EXPECT_FALSE(fs::exists(other.Path() / "updater"));
  EXPECT_TRUE(ReadFile(copy) == build);
  const std::vector<std::string> requests = RequestLines(server);
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "GET /Launcher.exe.bz2"), 0);
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "GET /updater.bz2"), 0);
}

// A file in the installation plays the running launcher here.
constexpr const char* kLauncher = "launcher";

TEST(SelfUpdate, CurrentLauncherIsNotFetched) {
  test_support::TempDir server_root;
  Installation installation;
  WriteFile(installation.File(kLauncher), "running build");
  Item self{.path = kLauncher, .content = "unused", .listedHash = Md5Hex("running build")};
  Publication publication(server_root.Path(), {{.path = "a.txt", .content = "a"}}, self);
  test_support::TestServer server(
      {.root = server_root.Path(), .scriptJson = R"({"routes": {"POST /download.php": {"batch": true}}})"});
  RunResult result = RunUpdate(installation, server.Url("/"), false, false, "", installation.File(kLauncher));
  EXPECT_EQ(result.status, "Download complete, You may start the game");
  EXPECT_EQ(RequestLines(server), (std::vector<std::string>{"GET /files.xml", "POST a.txt.bz2"}));
  EXPECT_FALSE(fs::exists(installation.Path() / "update.sh"));
}

TEST(SelfUpdate, LauncherWithWrongDigestIsNotInstalled) {
  test_support::TempDir server_root;
  Installation installation;
  WriteFile(installation.File(kLauncher), "running build");
  Item self{.path = kLauncher, .content = "new launcher", .listedHash = Md5Hex("another launcher")};
  Publication publication(server_root.Path(), {{.path = "a.txt", .content = "a"}}, self);
  test_support::TestServer server({.root = server_root.Path()});
  RunResult result = RunUpdate(installation, server.Url("/"), false, false, "", installation.File(kLauncher));
  EXPECT_TRUE(result.HasBox(kLauncher, "Hashes mismatch!"));
  EXPECT_EQ(result.status, "Could not update files");
  EXPECT_TRUE(result.done);
  EXPECT_FALSE(result.Failed());
  EXPECT_EQ(result.outcome, units::RunOutcome::Failed);
  EXPECT_FALSE(fs::exists(installation.Path() / "update.sh"));
  EXPECT_FALSE(fs::exists(installation.File(std::string(kLauncher) + ".new")));
  EXPECT_EQ(ReadFile(installation.File(kLauncher)), "running build");
  EXPECT_EQ(RequestLines(server), (std::vector<std::string>{"GET /files.xml", "GET /launcher.bz2"}));
}

TEST(SelfUpdate, LauncherThatCannotBeFetchedIsReportedWithItsPath) {
  test_support::TempDir server_root;
  Installation installation;
  WriteFile(installation.File("bin\\Launcher"), "running build");
  Publication publication(server_root.Path(), {{.path = "a.txt", .content = "a"}},
                          Item{.path = "bin\\Launcher", .content = "new launcher"});
  test_support::TestServer server(
      {.root = server_root.Path(),
       .scriptJson = R"({"routes": {"GET /bin/Launcher.bz2": {"status": 404, "body": "Not found"}}})"});
  RunResult result =
      RunUpdate(installation, server.Url("/"), false, false, "", installation.File("bin\\Launcher"));
  ASSERT_FALSE(result.boxes.empty());
  EXPECT_EQ(result.boxes.back().caption, "Unable to download...");
  // The path, then why: the status and the start of the reply.
  EXPECT_EQ(result.boxes.back().text, "bin/Launcher\nHTTP status 404\nThe server's reply is not a compressed file: Not found");
  EXPECT_EQ(result.status, "Could not update files");
  EXPECT_TRUE(result.done);
  EXPECT_FALSE(fs::exists(installation.Path() / "update.sh"));
  EXPECT_EQ(ReadFile(installation.File("bin\\Launcher")), "running build");
}

// A self entry that names another program (or the program's name elsewhere) is left
// alone by the launcher too: nothing is fetched for it, nothing is written beside it.
TEST(SelfUpdate, LauncherLeavesASelfEntryThatIsNotItselfAlone) {
  test_support::TempDir server_root, elsewhere;
  Installation installation;
  WriteFile(elsewhere.Path() / kLauncher, "running build");
  Publication publication(server_root.Path(), {{.path = "a.txt", .content = "a"}},
                          Item{.path = kLauncher, .content = "new launcher"});
  test_support::TestServer server(
      {.root = server_root.Path(), .scriptJson = R"({"routes": {"POST /download.php": {"batch": true}}})"});
  RunResult result = RunUpdate(installation, server.Url("/"), false, false, "", (elsewhere.Path() / kLauncher).string());
  EXPECT_EQ(result.outcome, units::RunOutcome::Complete);
  EXPECT_EQ(RequestLines(server), (std::vector<std::string>{"GET /files.xml", "POST a.txt.bz2"}));
  EXPECT_FALSE(fs::exists(installation.File(kLauncher)));
  EXPECT_FALSE(fs::exists(installation.File(std::string(kLauncher) + ".new")));
  EXPECT_EQ(ReadFile(elsewhere.Path() / kLauncher), "running build");
}

}  // namespace
}  // namespace test_support
