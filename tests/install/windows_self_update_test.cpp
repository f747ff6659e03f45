// The self-update on Windows, for real under Wine's cmd: update.bat moves the new build
// over the launcher only once the launcher has ended (asked, or ended by force), starts
// it with the original arguments whatever characters the names hold, and the launcher's
// whole replacement through a run against the test server. A small program plays the
// launcher (self_update_probe).
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "Units/install/SelfUpdate.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "tests/install/WindowsProcess.h"
#include "tests/support/UpdateFixture.h"

namespace test_support {
namespace {

// Characters that cmd reads specially outside quotes, and letters outside ASCII.
const std::string kOddFolder = "a & ^! (\xC5\x81\xC3\xB3" "d\xC5\xBA) x";
const std::string kProgramName = "Launcher probe.exe";
const std::vector<std::string> kOddArguments = {"a b\\", "x^y!z&w", "(\xC5\x81\xC3\xB3" "d\xC5\xBA)", "c:\\"};

std::string ReadBytes(const fs::path& path) { return ReadFile(path).value_or(""); }
void WriteBytes(const fs::path& path, std::string_view bytes) { WriteFile(path, bytes); }

// Waits until condition holds; gives up after limit (a hang, not a speed measure).
bool WaitUntil(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

class ReplacementBatchUnderWine : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = temp.Path() / platform::PathFromUtf8(kOddFolder);
    fs::create_directories(folder);
    program = folder / platform::PathFromUtf8(kProgramName);
    newBuild = folder / platform::PathFromUtf8(kProgramName + ".new");
    oldBytes = ReadBytes(SELF_UPDATE_PROBE);
    // The probe with bytes after its image: another file, the same program.
    newBytes = oldBytes + "-- the new build --";
    WriteBytes(program, oldBytes);
    WriteBytes(newBuild, newBytes);
  }

  // Writes update.bat for the launcher `running` and starts it as the launcher does.
  void StartScript(const Process& running, std::vector<std::string> arguments) {
    units::ReplacementBatch batch{.launcherFolder = platform::PathToUtf8(folder),
                                  .systemFolder = platform::PathToUtf8(platform::SystemFolder()),
                                  .processId = running.Id(),
                                  .program = platform::PathToUtf8(program),
                                  .arguments = std::move(arguments)};
    const auto environment = units::ReplacementBatchEnvironment(batch);
    ASSERT_TRUE(environment.ok()) << environment.error().Message();
    WriteBytes(folder / "update.bat", units::ReplacementBatchText(running.Id()));
    ASSERT_TRUE(platform::StartBatchFile(folder, "update.bat", *environment).ok());
  }

  std::vector<std::string> RecordArguments(const Process& old) {
    std::vector<std::string> arguments = {"record"};
    arguments.insert(arguments.end(), kOddArguments.begin(), kOddArguments.end());
    arguments.insert(arguments.end(), {"--old", std::to_string(old.Id())});
    return arguments;
  }

  std::string ExpectedRecord(const Process& old) {
    std::string lines;
    for (const std::string& a : kOddArguments) lines += a + "\n";
    return lines + "--old\n" + std::to_string(old.Id()) + "\nold: gone\n";
  }

  TempDir temp;
  fs::path folder, program, newBuild;
  std::string oldBytes, newBytes;
};

// While the launcher runs, holding its new build as it does, nothing is replaced and
// nothing starts; once it has ended of itself, the new build is in place and runs with
// the original arguments, and the script is gone.
TEST_F(ReplacementBatchUnderWine, ReplacesTheLauncherOnlyOnceItHasEnded) {
  const fs::path release = temp.Path() / "release";
  Process old(program, {"hold", "read", platform::PathToUtf8(newBuild), platform::PathToUtf8(release)}, folder);
  ASSERT_TRUE(WaitUntil([&] { return HeldAgainstDeletion(newBuild); }, std::chrono::seconds(30)));
  ASSERT_NO_FATAL_FAILURE(StartScript(old, RecordArguments(old)));

  // Three rounds of the script's loop, its request to close among them: a console
  // program without a window stays.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(old.Running());
  EXPECT_TRUE(ReadBytes(program) == oldBytes);
  EXPECT_TRUE(ReadBytes(newBuild) == newBytes);
  EXPECT_FALSE(fs::exists(folder / "ran.txt"));

  WriteBytes(release, "");
  EXPECT_EQ(old.WaitForExit(std::chrono::seconds(30)), std::optional<DWORD>(0));
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(folder / "ran.txt"); }, std::chrono::seconds(60)));
  EXPECT_EQ(ReadBytes(folder / "ran.txt"), ExpectedRecord(old));
  EXPECT_TRUE(ReadBytes(program) == newBytes);
  EXPECT_FALSE(fs::exists(newBuild));
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(folder / "update.bat"); }, std::chrono::seconds(30)));
  // Nothing but the script's own files came and went.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(platform::PathToUtf8(entry.path().filename()));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{kProgramName, "ran.txt"}));
}

// A launcher that does not end when asked is ended; the new build starts only after it.
TEST_F(ReplacementBatchUnderWine, EndsALauncherThatStaysAndStartsTheNewBuildAfterIt) {
  Process old(program, {"keep", platform::PathToUtf8(newBuild)}, folder);
  ASSERT_TRUE(old.Running());
  // The hold is taken before the script runs, as the launcher takes it.
  ASSERT_TRUE(WaitUntil([&] { return HeldAgainstDeletion(newBuild); }, std::chrono::seconds(30)));
  ASSERT_NO_FATAL_FAILURE(StartScript(old, RecordArguments(old)));
  // Left alone it would run for two minutes: within one it was ended.
  ASSERT_TRUE(old.WaitForExit(std::chrono::seconds(60)));
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(folder / "ran.txt"); }, std::chrono::seconds(60)));
  EXPECT_EQ(ReadBytes(folder / "ran.txt"), ExpectedRecord(old));
  EXPECT_TRUE(ReadBytes(program) == newBytes);
}

// Another program (a virus scanner, say) holds the new build open long after the
// launcher has gone: the script gives up after its minute and removes itself, and the
// old launcher stays as it was, whole and alone; the next start fetches the new build
// again.
TEST_F(ReplacementBatchUnderWine, GivesUpLeavingTheOldLauncherWhenTheNewBuildStaysHeld) {
  const fs::path release = temp.Path() / "release";
  Process scanner(program, {"hold", "read", platform::PathToUtf8(newBuild), platform::PathToUtf8(release)},
                  temp.Path());
  ASSERT_TRUE(WaitUntil([&] { return HeldAgainstDeletion(newBuild); }, std::chrono::seconds(30)));
  // The launcher the script waits for has already ended.
  Process launcher(SELF_UPDATE_PROBE, {"record"}, temp.Path());
  ASSERT_TRUE(launcher.WaitForExit(std::chrono::seconds(30)));
  fs::remove(temp.Path() / "ran.txt");
  ASSERT_NO_FATAL_FAILURE(StartScript(launcher, RecordArguments(launcher)));
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(folder / "update.bat"); }, std::chrono::seconds(180)));
  EXPECT_TRUE(scanner.Running());
  WriteBytes(release, "");
  EXPECT_TRUE(scanner.WaitForExit(std::chrono::seconds(30)));
  EXPECT_TRUE(ReadBytes(program) == oldBytes);
  EXPECT_TRUE(ReadBytes(newBuild) == newBytes);
  EXPECT_FALSE(fs::exists(folder / "ran.txt"));
}

// The launcher's own road: a run finds the listed launcher different, fetches it beside
// itself, starts update.bat and ends; the new build takes its place, runs with the
// original arguments and finds itself current.
TEST(SelfUpdateUnderWine, LauncherReplacesItselfAndStartsAgainWithItsArguments) {
  const std::string oldBuild = ReadBytes(SELF_UPDATE_PROBE);
  const std::string newBuild = oldBuild + "-- a different build --";
  TempDir serverRoot, install;
  const fs::path folder = install.Path() / platform::PathFromUtf8(kOddFolder);
  fs::create_directories(folder);
  Publication publication(serverRoot.Path(), {{.path = "game\\readme.txt", .content = "hello"}},
                          Item{.path = kProgramName, .content = newBuild});
  TestServer server({.root = serverRoot.Path(), .scriptJson = R"({"routes": {"POST /download.php": {"batch": true}}})"});
  const fs::path program = folder / platform::PathFromUtf8(kProgramName);
  WriteBytes(program, oldBuild);

  std::vector<std::string> arguments = {"launcher", server.Url("/")};
  arguments.insert(arguments.end(), kOddArguments.begin(), kOddArguments.end());
  const fs::path output = install.Path() / "first.out";
  Process old(program, arguments, folder, output);
  EXPECT_EQ(old.WaitForExit(std::chrono::seconds(120)), std::optional<DWORD>(0)) << ReadBytes(output);
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(folder / "ran.txt"); }, std::chrono::seconds(120)));
  std::string expected;
  for (const std::string& a : kOddArguments) expected += a + "\n";
  EXPECT_EQ(ReadBytes(folder / "ran.txt"), expected);
  EXPECT_TRUE(ReadBytes(program) == newBuild);
  EXPECT_FALSE(fs::exists(folder / platform::PathFromUtf8(kProgramName + ".new")));
  EXPECT_EQ(ReadBytes(folder / "game" / "readme.txt"), "hello");
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(folder / "update.bat"); }, std::chrono::seconds(30)));
  const std::vector<std::string> requests = RequestLines(server);
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "GET /files.xml"), 2);
}

// The headless updater replaces itself in place: its running file moves aside, the new
// build takes its name and runs in its place with its arguments; the next replacement
// removes what the one before left aside.
TEST(SelfUpdateUnderWine, UpdaterReplacesItselfInPlaceAndRunsAgain) {
  const std::string firstBuild = ReadBytes(UPDATER_PROGRAM);
  TempDir serverRoot, install, logs;
  const fs::path folder = install.Path() / platform::PathFromUtf8(kOddFolder);
  fs::create_directories(folder);
  const fs::path copy = folder / "updater.exe";
  WriteBytes(copy, firstBuild);
  TestServer server({.root = serverRoot.Path(), .scriptJson = R"({"routes": {"POST /download.php": {"batch": true}}})"});
  std::string running = firstBuild;
  for (const std::string tag : {"-- a second build --", "-- a third build --"}) {
    SCOPED_TRACE(tag);
    const std::string next = firstBuild + tag;
    Publication publication(serverRoot.Path(), {{.path = "game\\readme.txt", .content = "hello"}},
                            Item{.path = "updater.exe", .content = next});
    fs::remove(folder / "game" / "readme.txt");  // a game file to fetch each time
    const fs::path output = logs.Path() / "out.txt";
    Process updater(copy, {"--address", server.Url("/"), "--dir", platform::PathToUtf8(folder)}, folder, output);
    EXPECT_EQ(updater.WaitForExit(std::chrono::seconds(120)), std::optional<DWORD>(0)) << ReadBytes(output);
    EXPECT_NE(ReadBytes(output).find("status: Download complete, You may start the game"), std::string::npos)
        << ReadBytes(output);
    EXPECT_TRUE(ReadBytes(copy) == next);
    EXPECT_FALSE(fs::exists(folder / "updater.exe.new"));
    // The build that ran last is aside until the next replacement.
    EXPECT_TRUE(ReadBytes(folder / "updater.exe.old") == running);
    EXPECT_EQ(ReadBytes(folder / "game" / "readme.txt"), "hello");
    running = next;
  }
}

// A launcher whose folder's name update.bat cannot carry keeps running as it was: the
// new build is never moved in, nothing is started, and the run says why.
TEST(SelfUpdateUnderWine, LauncherWhoseNameCannotBeQuotedStaysAsItWas) {
  const std::string oldBuild = ReadBytes(SELF_UPDATE_PROBE);
  TempDir serverRoot, install;
  const fs::path folder = install.Path() / "100% sure";
  fs::create_directories(folder);
  Publication publication(serverRoot.Path(), {{.path = "game\\readme.txt", .content = "hello"}},
                          Item{.path = kProgramName, .content = oldBuild + "-- a different build --"});
  TestServer server({.root = serverRoot.Path(), .scriptJson = R"({"routes": {"POST /download.php": {"batch": true}}})"});
  const fs::path program = folder / platform::PathFromUtf8(kProgramName);
  WriteBytes(program, oldBuild);
  const fs::path output = install.Path() / "first.out";
  Process old(program, {"launcher", server.Url("/")}, folder, output);
  EXPECT_EQ(old.WaitForExit(std::chrono::seconds(120)), std::optional<DWORD>(1)) << ReadBytes(output);
  EXPECT_TRUE(ReadBytes(program) == oldBuild);
  EXPECT_FALSE(fs::exists(folder / "update.bat"));
  EXPECT_FALSE(fs::exists(folder / "ran.txt"));
}

}  // namespace
}  // namespace test_support
