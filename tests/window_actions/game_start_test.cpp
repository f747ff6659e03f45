// Starting the game: real scripts in real folders write a marker with what they saw.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "Support.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "window/actions/GameStart.h"

using namespace window;

namespace fs = std::filesystem;
using actions_test::ReadFile;
using actions_test::WaitForFile;
using actions_test::WriteFile;
using Outcome = GameStartResult::Outcome;

namespace {

// The game writes its argument count, working folder and own path into GAME_MARKER.
const std::string kGameScript = "#!/bin/sh\nprintf '%s\\n%s\\n%s\\n' \"$#\" \"$PWD\" \"$0\" > \"$GAME_MARKER\"\n";

class GameStart : public testing::Test {
 protected:
  // No child of the test process may be left to reap: the start is detached.
  void TearDown() override {
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }

  actions_test::TempFolder temp_;
  fs::path marker_ = temp_.path() / "marker";
  actions_test::ScopedEnv marker_env_{"GAME_MARKER", marker_.string()};
  fs::path launcher_ = temp_.path() / "launcher-binary";
};

TEST_F(GameStart, StartsTheGameInTheLauncherFolderWithoutArgumentsWhateverItsPathHolds) {
  struct Case {
    std::string folder;    // the launcher's folder under the temporary folder
    std::string on_disk;   // the game below it, as it is on disk
    std::string game_path; // the configured game path
  };
  const std::vector<Case> cases = {
      {"plain", "game.sh", "game.sh"},
      {"with spaces/and more", "bin dir/the game", "bin dir\\the game"},
      {"q\"uote's $HOME `id` \\ %f;&|", "b$x/g`a`me \"1\".sh", "b$x\\g`a`me \"1\".sh"},
      {"case", "Bin/Game.SH", "bin\\game.sh"},
      {"leading separator", "game.sh", "\\game.sh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    fs::remove(marker_);
    const fs::path folder = temp_.path() / c.folder;
    WriteFile(folder / c.on_disk, kGameScript, 0755);
    const GameStartResult result = StartGame(folder.string() + "/", c.game_path, launcher_);
    ASSERT_EQ(result.outcome, Outcome::Started) << result.reason;
    const std::optional<std::string> seen = WaitForFile(marker_);
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, "0\n" + folder.string() + "\n" + (folder / c.on_disk).string() + "\n");
  }
}

TEST_F(GameStart, GivesAGameWithoutExecutePermissionThatPermission) {
  const std::vector<std::pair<mode_t, mode_t>> modes = {{0644, 0755}, {0600, 0700}, {0640, 0750}, {0744, 0744}};
  for (const auto& [before, after] : modes) {
    SCOPED_TRACE(before);
    fs::remove(marker_);
    const fs::path game = temp_.path() / "game.sh";
    WriteFile(game, kGameScript, before);
    ASSERT_EQ(StartGame(temp_.path().string() + "/", "game.sh", launcher_).outcome, Outcome::Started);
    EXPECT_TRUE(WaitForFile(marker_));
    EXPECT_EQ(actions_test::ModeOf(game), after);
  }
}

TEST_F(GameStart, APathNamingTheLauncherItselfStartsNothing) {
  WriteFile(launcher_, kGameScript, 0755);
  fs::create_symlink(launcher_, temp_.path() / "link");
  fs::create_hard_link(launcher_, temp_.path() / "hard");
  for (const std::string& game_path : {std::string("launcher-binary"), std::string("link"), std::string("HARD")}) {
    const GameStartResult result = StartGame(temp_.path().string() + "/", game_path, launcher_);
    EXPECT_EQ(result.outcome, Outcome::LauncherItself) << game_path;
  }
  // The real executable path of this process, as the window passes it.
  const fs::path self = platform::ExecutablePath();
  EXPECT_EQ(StartGame(self.parent_path().string() + "/", self.filename().string(), self).outcome,
            Outcome::LauncherItself);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(marker_));
}

TEST_F(GameStart, AGameThatCannotStartSaysWhy) {
  const fs::path bin = temp_.path() / "bin";
  fs::create_directories(temp_.path() / "folder");
  // Not a program (no "#!" line): without a shell nothing runs it.
  WriteFile(temp_.path() / "notes.txt", "echo started > \"$GAME_MARKER\"\n", 0644);
  // A file whose mode no one may change, not even root: what a read-only file system
  // or another user's file does to the start.
  fs::create_symlink("/proc/self/environ", temp_.path() / "fixed-mode");
  WriteFile(temp_.path() / "Game.exe", "MZ not for this system", 0644);
  actions_test::ScopedEnv no_wine("PATH", bin.string());  // holds no wine

  struct Case {
    std::string gamePath;
    fs::path onDisk;          // below the temporary folder
    std::string reason;       // the reason's start
    int error;
  };
  const std::vector<Case> cases = {
      {"bin\\missing", "bin/missing", kGameNotInstalled, ENOENT},
      {"notes.txt\\below", "notes.txt/below", kGameNotInstalled, ENOTDIR},
      {"folder", "folder", kGameNotExecutable, EACCES},
      {"notes.txt", "notes.txt", kGameNotExecutable, ENOEXEC},
      {"fixed-mode", "fixed-mode", kGameNotExecutable, EPERM},
      {"Game.exe", "Game.exe", kGameNeedsWine, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gamePath);
    const GameStartResult result = StartGame(temp_.path().string() + "/", c.gamePath, launcher_);
    EXPECT_EQ(result.outcome, Outcome::Failed);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.path, temp_.path() / c.onDisk);
    EXPECT_TRUE(result.reason.starts_with(c.reason)) << result.reason;
    EXPECT_EQ(GameStartFailureText(result), (temp_.path() / c.onDisk).string() + "\n" + result.reason);
  }
  EXPECT_EQ(actions_test::ModeOf(temp_.path() / "Game.exe"), 0644) << "a Windows program is never made executable";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(marker_));
}

TEST_F(GameStart, WindowsProgramsRunThroughWineFromThePath) {
  const fs::path bin = temp_.path() / "bin";
  WriteFile(bin / "wine", "#!/bin/sh\nprintf '%s\\n%s\\n%s\\n' \"$#\" \"$PWD\" \"$1\" > \"$GAME_MARKER\"\n", 0755);
  actions_test::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  const fs::path folder = temp_.path() / "game folder";
  for (const std::string& name : {std::string("Game.exe"), std::string("GAME.EXE"), std::string("x.ExE")}) {
    SCOPED_TRACE(name);
    fs::remove(marker_);
    WriteFile(folder / name, "MZ not for this system", 0644);
    ASSERT_EQ(StartGame(folder.string() + "/", name, launcher_).outcome, Outcome::Started);
    const std::optional<std::string> seen = WaitForFile(marker_);
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, "1\n" + folder.string() + "\n" + (folder / name).string() + "\n");
  }
}

}  // namespace
