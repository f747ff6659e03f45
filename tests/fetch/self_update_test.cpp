// The launcher's self-update: the replacement script, and a real replacement of a copy
// of the headless updater by a different build served as its own list entry.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "Units/SelfUpdate.h"
#include "platform/Paths.h"
#include "tests/fetch/FetchFixture.h"

namespace fetch_test {
namespace {

// The name holds a single quote, double quotes, spaces and a command substitution. If a shell ever
// expanded it, touch would leave a file called pwned, which the run of the script looks for.
const std::string kOddName = "it's a \"new\" launcher $(touch pwned).sh";

// Starts a program and returns its process id; its output goes to outputFile.
pid_t Spawn(const std::vector<std::string>& args, const fs::path& workingDirectory, const fs::path& outputFile) {
  // The child does not return from this block: it ends in execv or _Exit, so it cannot carry on
  // running the test program's remaining tests beside the parent.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The exit codes follow the shell's habit: 126 when the working directory cannot be entered,
    // 127 when the program cannot be started. The parent sees them through waitpid.
    if (::chdir(workingDirectory.c_str()) != 0) std::_Exit(126);
    FILE* out = std::fopen(outputFile.c_str(), "w");
    if (out != nullptr) {
      ::dup2(fileno(out), STDOUT_FILENO);
      ::dup2(fileno(out), STDERR_FILENO);
    }
    // execv takes a null-terminated array of plain pointers. They point into the strings of args,
    // which live until the new program replaces the process. execv does not search PATH, so
    // args[0] has to be a path.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    // _Exit skips exit handlers and the flushing of stdio, which would otherwise write out a
    // second time what the parent had buffered when it forked.
    std::_Exit(127);
  }
  // The parent gets the child's id, or -1 if fork failed, and has to collect the child with
  // waitpid.
  return pid;
}

// Waits until condition holds; gives up after limit (a hang, not a speed measure).
bool WaitUntil(const std::function<bool()>& condition, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so it is evaluated at least once, and once more
  // after the last sleep before giving up. The steady clock is not moved by changes to the system
  // time.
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
  // kill -0 sends no signal and only asks whether the process exists. The script gives the
  // launcher 10 x 0.1 s, about a second, to end by itself, then sends TERM and waits up to 50 x
  // 0.1 s, about five seconds more. Inside single quotes a quote is written by closing, adding an
  // escaped quote and reopening, so it's becomes 'it'\''s'. The -- keeps a name that starts with a
  // dash from being read as an option. The new launcher runs in the background with its streams
  // redirected, so the script can go on to delete itself.
  EXPECT_EQ(units::ReplacementScriptText(script),
            "#!/bin/sh\n"
            "cd '/opt/my game/' || exit 1\n"
            "i=0\n"
            "while kill -0 4242 2>/dev/null && [ \"$i\" -lt 10 ]; do sleep 0.1; i=$((i + 1)); done\n"
            "kill -0 4242 2>/dev/null && kill -TERM 4242 2>/dev/null\n"
            "i=0\n"
            "while kill -0 4242 2>/dev/null && [ \"$i\" -lt 50 ]; do sleep 0.1; i=$((i + 1)); done\n"
            "rm -f -- 'old launcher'\n"
            "mv -f -- 'it'\\''s a \"new\" launcher $(touch pwned).sh.new' 'it'\\''s a \"new\" launcher $(touch pwned).sh'\n"
            "chmod +x -- 'it'\\''s a \"new\" launcher $(touch pwned).sh'\n"
            "'./it'\\''s a \"new\" launcher $(touch pwned).sh' '--address' 'http://h/a b/' </dev/null >/dev/null 2>&1 &\n"
            "rm -f -- update.sh\n");
  // Without renameNew there is no .new file to move into place, so the script must not contain an
  // mv, which would fail.
  script.renameNew = false;
  EXPECT_EQ(units::ReplacementScriptText(script).find("mv "), std::string::npos);
}

TEST(ReplacementScript, RunsAsWrittenForANameWithQuotesAndSpaces) {
  test_support::TempDir folder;
  const fs::path dir = folder.Path();
  WriteFile(dir / "old launcher", "old");
  // The new launcher records the arguments it was started with.
  WriteFile(dir / (kOddName + ".new"), "#!/bin/sh\nprintf '%s\\n' \"$@\" > ran.txt\n");
  // sleep plays the running launcher. Its 30 seconds outlast the script's first wait of about a
  // second, so the TERM signal is really needed.
  pid_t running = Spawn({"/bin/sleep", "30"}, dir, dir / "sleep.out");
  ASSERT_GT(running, 0);

  units::ReplacementScript script{.launcherFolder = dir.string() + "/",
                                  .processId = running,
                                  .runningName = "old launcher",
                                  .entryPath = kOddName,
                                  .renameNew = true,
                                  .arguments = {"--address", "http://h/a b/", "it's"}};
  WriteFile(dir / "update.sh", units::ReplacementScriptText(script));
  // The shell starts in / and not in the launcher's folder, so the relative names in the script
  // work only if its cd does.
  pid_t shell = Spawn({"/bin/sh", (dir / "update.sh").string()}, "/", dir / "sh.out");
  int status = 0;
  // sleep is this test's child and is collected only after the script has ended. Until then it
  // remains a zombie that still answers kill -0, so the script uses up its second wait of about
  // five seconds before it continues.
  ASSERT_EQ(::waitpid(shell, &status, 0), shell);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The running launcher was asked to end.
  ASSERT_EQ(::waitpid(running, &status, 0), running);
  // Death by SIGTERM distinguishes the script's request from a sleep that simply ran out.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);

  // The script starts the new launcher in the background, so the shell may have exited before
  // ran.txt exists.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir / "ran.txt"); }, std::chrono::seconds(20)));
  EXPECT_EQ(ReadFile(dir / "ran.txt"), "--address\nhttp://h/a b/\nit's\n");
  EXPECT_FALSE(fs::exists(dir / "old launcher"));
  EXPECT_FALSE(fs::exists(dir / (kOddName + ".new")));
  EXPECT_TRUE(IsExecutable(dir / kOddName));
  EXPECT_FALSE(fs::exists(dir / "update.sh"));
  // An expanded name would leave its file in the folder current at that moment: the launcher's
  // after the cd, or / before it. Both are checked.
  EXPECT_FALSE(fs::exists(dir / "pwned"));
  EXPECT_FALSE(fs::exists("/pwned"));
}

TEST(SelfUpdate, UpdaterReplacesItselfAndRunsAgainWithItsArguments) {
  const std::string oldBuild = *ReadFile(UPDATER_PROGRAM);
  // Bytes appended to an executable change its digest but are ignored when it is loaded, so this
  // counts as a different build that still runs and behaves alike.
  const std::string newBuild = oldBuild + "\n-- a different build --\n";
  test_support::TempDir server_root;
  Publication publication(server_root.Path(), {{.path = "game\\readme.txt", .content = "hello"}},
                          Item{.path = "updater", .content = newBuild});
  test_support::TestServer server(
      {.root = server_root.Path(), .scriptJson = R"({"routes": {"POST /download.php": {"batch": true}}})"});

  test_support::TempDir app;
  const fs::path copy = app.Path() / "updater";
  WriteFile(copy, oldBuild);
  // The copy was written as a plain file, so it needs its execute permission added before it can
  // be started.
  fs::permissions(copy, fs::perms::owner_all, fs::perm_options::add);

  // The program's output goes outside its folder, which must hold only what the run made.
  test_support::TempDir logs;
  pid_t first = Spawn({copy.string(), "--address", server.Url("/")}, app.Path(), logs.Path() / "first.out");
  int status = 0;
  // Collecting the child also matters to the script, because an ended process that nobody has
  // collected still answers kill -0.
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  // A self-update is a run that went well, also when the script's request to end comes
  // before the program has returned.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // The new build, started by the script, brings the game files up to date.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(app.Path() / "data.dat") && !fs::exists(app.Path() / "update.sh"); },
                        std::chrono::seconds(60)));
  // Comparing inside EXPECT_TRUE keeps a failure from printing two whole programs, as EXPECT_EQ
  // would.
  EXPECT_TRUE(ReadFile(copy) == newBuild);
  EXPECT_TRUE(IsExecutable(copy));
  EXPECT_FALSE(fs::exists(app.Path() / "updater.new"));
  EXPECT_EQ(ReadFile(app.Path() / "game" / "readme.txt"), "hello");

  std::vector<std::string> requests = RequestLines(server);
  // The list is fetched twice, by the old build and by the new one, but the program only once: the
  // new build finds its own digest in the list and has nothing to replace.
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
  // The first pass updates the folder the program lives in, the second a different one through
  // --dir. The self entry Launcher.exe matches the program's name in neither.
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
  // The list now has a self entry named updater with other content, while the program runs from
  // app and updates other. The name matches but the folder does not, so the entry must be left
  // alone.
  pid_t child = Spawn({copy.string(), "--address", server.Url("/"), "--dir", other.Path().string()}, other.Path(), log);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << *ReadFile(log);
  EXPECT_FALSE(fs::exists(other.Path() / "updater"));
  EXPECT_TRUE(ReadFile(copy) == build);
  const std::vector<std::string> requests = RequestLines(server);
  // One server served all three runs, so these counts cover both the foreign launcher and the
  // entry with the program's own name.
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "GET /Launcher.exe.bz2"), 0);
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "GET /updater.bz2"), 0);
}

// The test program plays the running launcher here.
std::string RunningName() { return platform::ExecutablePath().filename().string(); }

TEST(SelfUpdate, CurrentLauncherIsNotFetched) {
  test_support::TempDir server_root;
  // The listed digest is that of the running test program, so the launcher counts as current. The
  // content "unused" would come into play only if it were fetched by mistake.
  Item self{.path = RunningName(), .content = "unused", .listedHash = Md5Hex(*ReadFile(platform::ExecutablePath()))};
  Publication publication(server_root.Path(), {{.path = "a.txt", .content = "a"}}, self);
  test_support::TestServer server(
      {.root = server_root.Path(), .scriptJson = R"({"routes": {"POST /download.php": {"batch": true}}})"});
  Installation installation;
  RunResult result = RunUpdate(installation, server.Url("/"));
  EXPECT_EQ(result.status, "Download complete, You may start the game");
  // The exact list of requests shows that no launcher was asked for and that the batch request
  // names the game file alone.
  EXPECT_EQ(RequestLines(server), (std::vector<std::string>{"GET /files.xml", "POST a.txt.bz2"}));
  EXPECT_FALSE(fs::exists(installation.Path() / "update.sh"));
}

TEST(SelfUpdate, LauncherWithWrongDigestIsNotInstalled) {
  test_support::TempDir server_root;
  // The served content and the listed digest come from different texts, so the download succeeds
  // and only the check afterwards can reject it.
  Item self{.path = RunningName(), .content = "new launcher", .listedHash = Md5Hex("another launcher")};
  Publication publication(server_root.Path(), {{.path = "a.txt", .content = "a"}}, self);
  test_support::TestServer server({.root = server_root.Path()});
  Installation installation;
  RunResult result = RunUpdate(installation, server.Url("/"));
  EXPECT_TRUE(result.HasBox(RunningName(), "Hashes mismatch!"));
  EXPECT_EQ(result.status, "Could not update files");
  // The run finishes as done and does not count as failed; the box and the status text are what
  // tell the user about it.
  EXPECT_TRUE(result.done);
  EXPECT_FALSE(result.Failed());
  EXPECT_FALSE(fs::exists(installation.Path() / "update.sh"));
  EXPECT_FALSE(fs::exists(installation.Path() / (RunningName() + ".new")));
  // No request for a.txt follows: the launcher comes before the game files, and a rejected
  // launcher ends the update there.
  EXPECT_EQ(RequestLines(server), (std::vector<std::string>{"GET /files.xml", "GET /" + RunningName() + ".bz2"}));
}

TEST(SelfUpdate, LauncherThatCannotBeFetchedIsReportedWithItsPath) {
  test_support::TempDir server_root;
  // The backslash in the listed path becomes a slash in the request, /bin/Launcher.bz2, while the
  // box shows the path as it is listed.
  Publication publication(server_root.Path(), {{.path = "a.txt", .content = "a"}},
                          Item{.path = "bin\\Launcher", .content = "new launcher"});
  test_support::TestServer server(
      {.root = server_root.Path(),
       .scriptJson = R"({"routes": {"GET /bin/Launcher.bz2": {"status": 404, "body": "Not found"}}})"});
  Installation installation;
  RunResult result = RunUpdate(installation, server.Url("/"));
  ASSERT_FALSE(result.boxes.empty());
  // Only the last box is fixed here, so others may come before it.
  EXPECT_EQ(result.boxes.back().caption, "Unable to download...");
  EXPECT_EQ(result.boxes.back().text, "bin\\Launcher");
  EXPECT_EQ(result.status, "Could not update files");
  EXPECT_TRUE(result.done);
  EXPECT_FALSE(fs::exists(installation.Path() / "update.sh"));
}

}  // namespace
}  // namespace fetch_test
