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

// Whether some process holds the file open without sharing its deletion.
bool HeldAgainstDeletion(const fs::path& file) {
  HANDLE h = ::CreateFileW(file.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_SHARING_VIOLATION;
  ::CloseHandle(h);
  return false;
}

// A started program that the test waits for or inspects; ended when the object goes.
class Process {
 public:
  // The program's output goes to `output` when given.
  Process(const fs::path& program, const std::vector<std::string>& arguments, const fs::path& folder,
          const fs::path& output = {}) {
    std::wstring line = L"\"" + program.native() + L"\"";
    for (const std::string& argument : arguments) {
      const platform::Result<std::string> quoted = units::BatchQuote(argument);
      if (!quoted) throw std::runtime_error("unquotable argument " + argument);
      line += L" " + platform::PathFromUtf8(*quoted).native();
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    HANDLE out = INVALID_HANDLE_VALUE;
    if (!output.empty()) {
      SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
      out = ::CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      startup.dwFlags = STARTF_USESTDHANDLES;
      startup.hStdOutput = out;
      startup.hStdError = out;
    }
    const bool started = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, out != INVALID_HANDLE_VALUE,
                                          CREATE_NO_WINDOW, nullptr, folder.c_str(), &startup, &info_);
    if (out != INVALID_HANDLE_VALUE) ::CloseHandle(out);
    if (!started) throw std::runtime_error("cannot start " + program.string());
  }
  ~Process() {
    if (Running()) ::TerminateProcess(info_.hProcess, 99);
    ::CloseHandle(info_.hThread);
    ::CloseHandle(info_.hProcess);
  }
  long Id() const { return static_cast<long>(info_.dwProcessId); }
  bool Running() const { return ::WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT; }
  // The exit code once it has ended; nothing while it runs on after limit.
  std::optional<DWORD> WaitForExit(std::chrono::seconds limit) const {
    if (::WaitForSingleObject(info_.hProcess, static_cast<DWORD>(limit.count() * 1000)) != WAIT_OBJECT_0) return {};
    DWORD code = 0;
    ::GetExitCodeProcess(info_.hProcess, &code);
    return code;
  }

 private:
  PROCESS_INFORMATION info_{};
};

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
