// Files in use on Windows, under Wine: a game file that a running game holds open
// without sharing its writing and deletion, and the launcher's new build held the same
// way, get the "FILE IN USE!" box with the system's code (32, a sharing violation) as
// its caption, and are left as they were. self_update_probe plays the program that holds
// the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "tests/install/WindowsProcess.h"
#include "tests/support/UpdateFixture.h"

namespace test_support {
namespace {

constexpr char kFileInUse[] = "FILE IN USE!\n\nYour game is running or file is being used by a different application.";
constexpr char kSharingViolation[] = "32";

bool WaitUntil(const std::function<bool()>& condition, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string Describe(const RunResult& result) {
  std::string text = "status: " + result.status + "\n";
  for (const auto& box : result.boxes) text += "box [" + box.caption + "] " + box.text + "\n";
  for (const auto& error : result.errors) text += "error: " + error + "\n";
  return text;
}

const units::RecordingDesktop::Box* FileInUseBox(const RunResult& result) {
  for (const auto& box : result.boxes) {
    if (box.text.starts_with(kFileInUse)) return &box;
  }
  return nullptr;
}

// A program that holds `file` open until the object goes.
class Holder {
 public:
  Holder(const fs::path& file, const std::string& sharing)
      : release_(file.parent_path() / "release"),
        process_(SELF_UPDATE_PROBE, {"hold", sharing, platform::PathToUtf8(file), platform::PathToUtf8(release_)},
                 file.parent_path()) {
    if (!WaitUntil([&] { return HeldAgainstDeletion(file); }, std::chrono::seconds(30))) {
      throw std::runtime_error("the holder did not open " + file.string());
    }
  }
  ~Holder() { Release(); }
  void Release() {
    WriteFile(release_, "");
    process_.WaitForExit(std::chrono::seconds(30));
    fs::remove(release_);
  }

 private:
  fs::path release_;
  Process process_;
};

// Held without sharing anything, the file cannot even be read to check it (its path with
// the code); shared for reading only, it is read, found different and fetched, and only
// its replacement fails. Either way it stays as it is, and the next run after the game
// has ended replaces it.
TEST(FilesInUseUnderWine, AGameFileHeldByARunningGameGetsTheFileInUseBox) {
  for (const std::string sharing : {"none", "read"}) {
    SCOPED_TRACE("sharing " + sharing);
    TempDir serverRoot;
    Installation installation;
    const fs::path held = installation.File("system\\game.dat");
    WriteFile(held, "old content");
    Publication publication(serverRoot.Path(), {{.path = "a.txt", .content = "a"},
                                                {.path = "system\\game.dat", .content = "new content"}});
    TestServer server({.root = serverRoot.Path(), .scriptJson = R"({"routes": {"POST /download.php": {"batch": true}}})"});
    Holder game(held, sharing);

    const RunResult result = RunUpdate(installation, server.Url("/"));
    const units::RecordingDesktop::Box* inUse = FileInUseBox(result);
    ASSERT_NE(inUse, nullptr) << Describe(result);
    EXPECT_EQ(inUse->caption, kSharingViolation);
    EXPECT_EQ(inUse->icon, platform::MbIcon::Error);
    EXPECT_NE(inUse->text.find("game.dat"), std::string::npos) << inUse->text;
    const bool unreadable = std::any_of(result.boxes.begin(), result.boxes.end(), [&](const auto& box) {
      return box.caption == kSharingViolation && box.text.find("game.dat") != std::string::npos &&
             box.icon == platform::MbIcon::None;
    });
    EXPECT_EQ(unreadable, sharing == "none") << Describe(result);
    EXPECT_NE(result.outcome, units::RunOutcome::Complete);
    game.Release();
    EXPECT_EQ(ReadFile(held), "old content");
    const RunResult after = RunUpdate(installation, server.Url("/"));
    EXPECT_EQ(after.status, "Download complete, You may start the game") << Describe(after);
    EXPECT_EQ(FileInUseBox(after), nullptr);
    EXPECT_EQ(ReadFile(held), "new content");
  }
}

// The launcher's own new build, held by another program: the box, "Could not update
// files", and the running launcher stays as it is with no script written.
TEST(FilesInUseUnderWine, TheLaunchersNewBuildHeldOpenLeavesTheLauncherAsItWas) {
  TempDir serverRoot;
  Installation installation;
  const fs::path launcher = installation.File("Launcher.exe");
  WriteFile(launcher, "running build");
  Publication publication(serverRoot.Path(), {{.path = "a.txt", .content = "a"}},
                          Item{.path = "Launcher.exe", .content = "new launcher"});
  TestServer server({.root = serverRoot.Path()});
  Holder other(installation.File("Launcher.exe.new"), "none");

  const RunResult result = RunUpdate(installation, server.Url("/"), false, false, "", launcher);
  const units::RecordingDesktop::Box* inUse = FileInUseBox(result);
  ASSERT_NE(inUse, nullptr) << Describe(result);
  EXPECT_EQ(inUse->caption, kSharingViolation);
  EXPECT_EQ(inUse->icon, platform::MbIcon::Error);
  EXPECT_EQ(result.status, "Could not update files") << Describe(result);
  EXPECT_EQ(ReadFile(launcher), "running build");
  EXPECT_FALSE(fs::exists(installation.Path() / "update.bat"));
}

}  // namespace
}  // namespace test_support
