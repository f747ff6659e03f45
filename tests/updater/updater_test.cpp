// The headless updater program, run as a separate process against a local server: its
// output lines, its exit codes and the folder it brings up to date.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// Runs the updater with the arguments, stdout and stderr into files (not a terminal).
Outcome RunUpdater(const std::vector<std::string>& args) {
  TempDir capture;
  fs::path out = capture.Path() / "out", err = capture.Path() / "err";
  pid_t pid = ::fork();
  if (pid == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(o, STDOUT_FILENO);
    ::dup2(e, STDERR_FILENO);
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
      {"unreachable",
       "",
       {"status: Downloading updates list", "box: Unable to download... | ", "status: Could not update files"}},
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
    // Nothing lands beside the installation folder, and no data.dat is written.
    EXPECT_FALSE(fs::exists(parent.Path() / "evil.txt"));
    EXPECT_FALSE(fs::exists(dir / "data.dat"));
  }
}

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

}  // namespace
