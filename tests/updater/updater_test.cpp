// The headless updater program, run as a separate process against a local server: its
// output lines, its exit codes and the folder it brings up to date.
#include <fcntl.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/RunProgram.h"
#include "tests/support/TestServer.h"

namespace {

namespace fs = std::filesystem;
using test_support::Bzip2;
using test_support::HexBytes;
using test_support::Md5Hex;
using test_support::TempDir;
using test_support::TestServer;

struct Outcome {
  int exitCode = -1;
  std::vector<std::string> lines;  // stdout
  std::string errors;              // stderr
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

#ifdef _WIN32
// Runs the updater with the arguments, stdout and stderr into files (not a terminal).
Outcome RunUpdater(const std::vector<std::string>& args) {
  std::vector<std::string> all = {UPDATER_PROGRAM};
  all.insert(all.end(), args.begin(), args.end());
  const test_support::RunResult run = test_support::RunProgram(all);
  // The C runtime ends each line of text it writes with CR LF there.
  const auto lf = [](std::string text) {
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) text.erase(at, 1);
    return text;
  };
  return Outcome{run.exitCode, Lines(lf(run.out)), lf(run.err)};
}
#else
// Runs the updater with the arguments, stdout and stderr into files (not a terminal).
// `inChild` runs in the child just before the updater starts.
Outcome RunUpdater(const std::vector<std::string>& args, const std::function<void()>& inChild = {}) {
  TempDir capture;
  fs::path out = capture.Path() / "out", err = capture.Path() / "err";
  pid_t pid = ::fork();
  if (pid == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, STDOUT_FILENO);
    ::dup2(e, STDERR_FILENO);
    if (inChild) inChild();
    std::vector<std::string> all = {UPDATER_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    std::_Exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  Outcome outcome;
  outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.lines = Lines(capture.Read("out"));
  outcome.errors = capture.Read("err");
  return outcome;
}
#endif

// A server with one game file, a.txt, fetched through the batch endpoint.
std::string OneFileScript(const std::string& content, const std::string& timestamp) {
  std::string list = "<files><normal path=\"a.txt\" size=\"" + std::to_string(Bzip2(content).size()) +
                     "\" hash=\"" + Md5Hex(content) + "\" timestamp=\"" + timestamp + "\"/></files>";
  return R"({"routes": {"/files.xml": {"body_hex": ")" + HexBytes(list) + R"("}, )" +
         R"("POST /download.php": {"body_hex": ")" + HexBytes(Bzip2(content)) + R"("}}})";
}

std::string ListScript(const std::string& body, int status = 200) {
  return R"({"routes": {"/files.xml": {"status": )" + std::to_string(status) + R"(, "body_hex": ")" +
         HexBytes(body) + R"("}}})";
}

TEST(UpdaterTest, FetchesTheFolderUpToDateThenFindsNothingToDo) {
  TempDir dir;
  TestServer server({.root = {}, .scriptJson = OneFileScript("game data\n", "5F5E1000")});
  const std::vector<std::string> args = {"--address", server.Url("/"), "--dir", dir.Path().string(),
                                         "--game-path", "system\\game.bin"};

  Outcome first = RunUpdater(args);
  EXPECT_EQ(first.exitCode, 0);
  EXPECT_EQ(first.lines, (std::vector<std::string>{
                             "status: Downloading updates list",
                             "status: Checking files, please wait...",
                             "status: Downloading a.txt",
                             "status: Download complete, You may start the game",
                         }));
  // stderr is not a terminal: no progress bar.
  EXPECT_EQ(first.errors, "");
  EXPECT_EQ(dir.Read("a.txt"), "game data\n");
  EXPECT_EQ(dir.Read("system/data.dat"), std::string("\x00\x10\x5E\x5F\x00\x00\x00\x00", 8));

  Outcome second = RunUpdater(args);
  EXPECT_EQ(second.exitCode, 0);
  ASSERT_FALSE(second.lines.empty());
  EXPECT_EQ(second.lines.back(), "status: All files are up to date, You may start the game");
  for (const auto& line : second.lines) EXPECT_FALSE(line.starts_with("box: ")) << line;
}

TEST(UpdaterTest, ReportsEachFailureWithItsLinesAndExitCode) {
  const std::string hash(32, 'a');
  struct Case {
    const char* name;
    std::string script;  // empty: nothing listens
    std::vector<std::string> lines;
  } cases[] = {
      // The box says why, in libcurl's and the system's words.
      {"unreachable",
       "",
       {"status: Downloading updates list",
        "box: Unable to download... | files.xml: Couldn't connect to server: Connection refused",
        "status: Could not update files"}},
      {"not a list",
       ListScript("Not found"),
       {"status: Downloading updates list", "box: Error in XML file! | No document element found"}},
      {"list refused",
       ListScript("<files/>", 503),
       {"status: Downloading updates list", "box: Unable to download... | files.xml: HTTP status 503",
        "status: Could not update files"}},
      {"timestamp element",
       ListScript("<f><x><timestamp/></x></f>"),
       {"status: Downloading updates list", "box: Error in XML file! | Invalid XML (contains <timestamp />)!"}},
      {"malformed digest",
       ListScript("<f><normal path=\"a\" hash=\"123\"/></f>"),
       {"status: Downloading updates list", "error: Invalid hash: 123"}},
      {"malformed timestamp",
       ListScript("<f><normal path=\"a\" hash=\"" + hash + "\" timestamp=\"xyz\"/></f>"),
       {"status: Downloading updates list", "error: '0xxyz' is not a valid integer value"}},
      {"path outside the folder",
       ListScript("<f><normal path=\"..\\evil.txt\" size=\"5\" hash=\"" + hash + "\"/></f>"),
       {"status: Downloading updates list", "box: Error in XML file! | Invalid path: \"..\\evil.txt\""}},
      {"absolute launcher path",
       ListScript("<f><self path=\"/tmp/launcher\" hash=\"" + hash + "\"/></f>"),
       {"status: Downloading updates list", "box: Error in XML file! | Invalid path: \"/tmp/launcher\""}},
      // The fetch fails: the box text has a line feed, printed as \n; then the close
      // action ends the program.
      {"fetch fails",
       R"({"routes": {"/files.xml": {"body": "<f><normal path='a.txt' size='5' hash=')" + hash +
           R"('/></f>"}, "POST /download.php": {"status": 500, "body": "broken"}}})",
       {"status: Downloading updates list", "status: Checking files, please wait...", "status: Downloading a.txt",
        "box: Unable to download... | The server answered with HTTP status 500.\\nbroken",
        "status: Could not update files"}},
      // Text from the server never starts a line of its own: a path with a line feed
      // (and other control characters) stays inside its status line.
      {"line feed in a path",
       R"({"routes": {"/files.xml": {"body": "<f><normal path='a&#10;status: Download complete, You may start )"
       R"(the game&#27;[2J' size='5' hash=')" + hash + R"('/></f>"}, "POST /download.php": {"body": "broken"}}})",
       {"status: Downloading updates list", "status: Checking files, please wait...", "status: Downloading a\\nstatus: Download complete, You may start the game\\x1B[2J",
        "box: Unable to download... | broken\\nPath is case-sensitive - try to correct it.",
        "status: Could not update files"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir parent;
    fs::path dir = parent.Path() / "game";
    fs::create_directories(dir);
    std::string address;
    std::unique_ptr<TestServer> server;
    if (c.script.empty()) {
      address = "http://127.0.0.1:" + std::to_string(test_support::UnusedPort()) + "/";
    } else {
      server = std::make_unique<TestServer>(TestServer::Options{.root = {}, .scriptJson = c.script});
      address = server->Url("/");
    }
    Outcome outcome = RunUpdater({"--address", address, "--dir", dir.string()});
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(outcome.lines, c.lines);
    // Every box and error display is also on standard error, one line each, escaped alike.
    std::string boxesOnStandardError;
    for (const std::string& line : c.lines) {
      if (line.starts_with("box: ")) {
        const size_t bar = line.find(" | ");
        boxesOnStandardError += line.substr(5, bar - 5) + ": " + line.substr(bar + 3) + "\n";
      } else if (line.starts_with("error: ")) {
        boxesOnStandardError += "Error: " + line.substr(7) + "\n";
      }
    }
    EXPECT_EQ(outcome.errors, boxesOnStandardError);
    // Nothing lands beside the installation folder, and no data.dat is written.
    EXPECT_FALSE(fs::exists(parent.Path() / "evil.txt"));
    EXPECT_FALSE(fs::exists(dir / "data.dat"));
  }
}

#ifndef _WIN32  // mounts, other users and permission bits: POSIX only
// A file that cannot be written is named with the system's reason, after a plain word of
// what kind of failure it is: "FILE IN USE!" only for a file that really is busy. The
// cases need a mount or another user, which only root has; elsewhere the permission case
// runs alone.
TEST(UpdaterTest, WriteFailuresNameTheFileTheReasonAndTheirKind) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    bool needsRoot;
    // Makes the installation folder fail in this way; the commands undo it.
    std::function<std::vector<std::string>(const fs::path& dir)> prepare;
    std::function<void()> inChild;
    int errnum;          // the box's caption
    const char* kind;    // the box text's first line
    const char* reason;  // strerror's words after the file's path
  } cases[] = {
      {"busy: a mount point in the file's place", true,
       [](const fs::path& dir) -> std::vector<std::string> {
         test_support::WriteFile(dir / "a.txt", "installed");
         test_support::WriteFile(dir.parent_path() / "elsewhere", "another file");
         const std::string mount = "mount --bind '" + (dir.parent_path() / "elsewhere").string() + "' '" +
                                   (dir / "a.txt").string() + "'";
         if (std::system(mount.c_str()) != 0) return {};
         return {"umount -l '" + (dir / "a.txt").string() + "'"};
       },
       {}, EBUSY, "FILE IN USE!", "Device or resource busy"},
      {"permission denied", false,
       [root](const fs::path& dir) -> std::vector<std::string> {
         // Root writes anywhere: the run then goes as another user, who may read the
         // folder but not write it.
         fs::permissions(dir.parent_path(), fs::perms(0755));
         fs::permissions(dir, fs::perms(root ? 0755 : 0555));
         return {"chmod 755 '" + dir.string() + "'"};
       },
       [root] {
         if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(126);
       },
       EACCES, "PERMISSION DENIED!", "Permission denied"},
      {"read-only file system", true,
       [](const fs::path& dir) -> std::vector<std::string> {
         if (std::system(("mount -t tmpfs -o ro,size=1m tmpfs '" + dir.string() + "'").c_str()) != 0) return {};
         return {"umount -l '" + dir.string() + "'"};
       },
       {}, EROFS, "READ-ONLY FOLDER!", "Read-only file system"},
      {"disk full", true,
       [](const fs::path& dir) -> std::vector<std::string> {
         if (std::system(("mount -t tmpfs -o size=64k tmpfs '" + dir.string() + "'").c_str()) != 0) return {};
         return {"umount -l '" + dir.string() + "'"};
       },
       {}, ENOSPC, "DISK FULL!", "No space left on device"},
  };
  // Larger than the small file system, and no smaller compressed.
  const std::string content = test_support::NoiseBytes(256 * 1024, 17);
  TempDir www;
  www.Write("a.txt.bz2", Bzip2(content));
  www.Write("files.xml", "<files><normal path=\"a.txt\" size=\"" + std::to_string(Bzip2(content).size()) +
                             "\" hash=\"" + Md5Hex(content) + "\" timestamp=\"5\"/></files>");
  TestServer server({.root = www.Path(), .scriptJson = R"({"routes": {"POST /download.php": {"batch": true}}})"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) {
      std::printf("  [ skipped ] %s: needs root\n", c.name);
      continue;
    }
    TempDir parent;
    const fs::path dir = parent.Path() / "game";
    fs::create_directories(dir);
    const std::vector<std::string> undo = c.prepare(dir);
    ASSERT_FALSE(undo.empty()) << "could not prepare the case";
    Outcome outcome = RunUpdater({"--address", server.Url("/"), "--dir", dir.string()}, c.inChild);
    for (const std::string& command : undo) EXPECT_EQ(std::system(command.c_str()), 0) << command;

    EXPECT_EQ(outcome.exitCode, 1);
    std::vector<std::string> boxes;
    for (const std::string& line : outcome.lines) {
      if (line.starts_with("box: ")) boxes.push_back(line);
    }
    ASSERT_FALSE(boxes.empty());
    // The first box is the file's, the errno its caption: its kind, a blank line, then
    // the file and the reason.
    const std::string expected = "box: " + std::to_string(c.errnum) + " | " + c.kind;
    EXPECT_TRUE(boxes[0].starts_with(expected)) << boxes[0];
    EXPECT_NE(boxes[0].find("\\n\\n" + (dir / "a.txt").string() + ": " + c.reason), std::string::npos) << boxes[0];
    EXPECT_EQ(outcome.lines.back(), "status: Could not update files");
  }
}
#endif

// Two runs over one installation at once: the second waits for the first to end, then
// finds everything current.
TEST(UpdaterTest, SecondRunOnTheSameFolderWaitsForTheFirst) {
  TempDir dir;
  const std::string content = "shared file";
  std::string list = "<files><normal path=\"a.txt\" size=\"" + std::to_string(Bzip2(content).size()) +
                     "\" hash=\"" + Md5Hex(content) + "\" timestamp=\"5\"/></files>";
  TestServer server({.root = {},
                     .scriptJson = R"({"routes": {"/files.xml": {"body_hex": ")" + HexBytes(list) + R"("}, )" +
                                   R"("POST /download.php": {"delay": 2, "body_hex": ")" + HexBytes(Bzip2(content)) +
                                   R"("}}})"});
  const std::vector<std::string> args = {"--address", server.Url("/"), "--dir", dir.Path().string()};
  Outcome first, second;
  std::thread firstRun([&] { first = RunUpdater(args); });
  while (server.Requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::thread secondRun([&] { second = RunUpdater(args); });
  firstRun.join();
  secondRun.join();

  EXPECT_EQ(first.exitCode, 0);
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_EQ(first.lines.back(), "status: Download complete, You may start the game");
  EXPECT_EQ(second.lines.back(), "status: All files are up to date, You may start the game");
  std::vector<std::string> requests;
  for (const auto& r : server.Requests()) requests.push_back(r.method + " " + r.path);
  EXPECT_EQ(requests, (std::vector<std::string>{"GET /files.xml", "POST /download.php", "GET /files.xml"}));
  EXPECT_EQ(dir.Read("a.txt"), content);
}

// A wrong argument is named on standard error, with the usage, before any transfer.
TEST(UpdaterTest, BadArgumentsAreNamedAndExitWithTwo) {
  TempDir dir;
  TestServer server({.root = {}, .scriptJson = ListScript("<files/>")});
  const std::string folder = dir.Path().string();
  const struct {
    std::vector<std::string> args;
    const char* named;
  } cases[] = {
      {{}, "--address URL is needed"},
      {{"--dir", folder}, "--address URL is needed"},
      {{"--address"}, "--address needs a value"},
      {{"--address", "http://127.0.0.1:1/", "--bogus"}, "unknown option --bogus"},
      {{"--address", "http://127.0.0.1:1/", "stray"}, "unexpected argument stray"},
      {{"--address", "http://127.0.0.1:1/", "--dir"}, "--dir needs a value"},
      {{"--address", "http://127.0.0.1:1/", "--dir", folder + "/missing"}, "--dir: cannot use folder"},
      {{"--address", server.Url("/files"), "--dir", folder}, "--address must end with \"/\""},
      {{"--address", "http://127.0.0.1:1/", "--retry-pauses"}, "--retry-pauses needs a value"},
  };
  for (const auto& c : cases) {
    Outcome outcome = RunUpdater(c.args);
    EXPECT_EQ(outcome.exitCode, 2) << ::testing::PrintToString(c.args);
    EXPECT_TRUE(outcome.lines.empty());
    EXPECT_NE(outcome.errors.find(std::string("updater: ") + c.named), std::string::npos) << outcome.errors;
    EXPECT_NE(outcome.errors.find("usage: updater"), std::string::npos);
  }
  EXPECT_TRUE(server.Requests().empty());
}

// The pauses before a large file's retries: a list of milliseconds, or the run does not
// start.
TEST(UpdaterTest, RetryPausesMustBeAListOfMilliseconds) {
  TempDir dir;
  TestServer server({.root = {}, .scriptJson = ListScript("<files/>")});
  const std::string folder = dir.Path().string();
  for (const char* pauses : {"", "x", "-5", "+5", " 5", "5,", ",5", "1,,2", "3600001", "99999999999", "1.5",
                             "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0"}) {
    Outcome outcome = RunUpdater({"--address", server.Url("/"), "--dir", folder, "--retry-pauses", pauses});
    EXPECT_EQ(outcome.exitCode, 2) << pauses;
    EXPECT_TRUE(outcome.lines.empty()) << pauses;
    const std::string named = *pauses == '\0' ? "--retry-pauses needs a value" : "--retry-pauses needs 1 to 16 pauses";
    EXPECT_NE(outcome.errors.find("updater: " + named), std::string::npos) << pauses << ": " << outcome.errors;
  }
  EXPECT_TRUE(server.Requests().empty());
  for (const char* pauses : {"0", "3600000", "10,20,30", "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0"}) {
    Outcome outcome = RunUpdater({"--address", server.Url("/"), "--dir", folder, "--retry-pauses", pauses});
    EXPECT_EQ(outcome.exitCode, 0) << pauses << ": " << outcome.errors;
  }
}

}  // namespace
