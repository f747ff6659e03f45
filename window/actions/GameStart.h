// Starting the game from the Start button: the program at the launcher's folder plus the
// configured game path, detached from the launcher (own session, never a zombie of it),
// in the launcher's folder, without arguments and without a shell.
#pragma once

#include <filesystem>
#include <string>

namespace window {

// The box a player sees when Start cannot start the game: the game's path, then one of
// the reasons below (with the system's own words in parentheses where there are some).
inline constexpr char kGameStartCaption[] = "Unable to start the game";
inline constexpr char kGameNotInstalled[] = "not installed yet: the update has not completed";
inline constexpr char kGameNotExecutable[] = "not executable";
inline constexpr char kGameNeedsWine[] = "Windows programs need wine";
inline constexpr char kGameNotStarted[] = "cannot be started";

struct GameStartResult {
  enum class Outcome {
    Started,          // the game runs (or wine runs it)
    LauncherItself,   // the path names the running launcher: nothing was started
    Failed,           // see error, path and reason
  };
  Outcome outcome = Outcome::Failed;
  int error = 0;                // errno of the failed step
  std::filesystem::path path;   // the game on disk
  std::string reason;           // what the player is told: one of the texts above
};

// The text of the box for a failed start: the game's path and the reason, on two lines.
std::string GameStartFailureText(const GameStartResult& result);

// The game's path on disk: `launcherFolder` (taken as it is) followed by `gamePath`, whose
// backslashes become '/' and whose components that exist only under a name differing in
// letter case take that name.
std::filesystem::path GameExecutablePath(const std::string& launcherFolder, const std::string& gamePath);

// Starts the game at GameExecutablePath(launcherFolder, gamePath) with `launcherFolder` as
// its working folder:
// - a path naming the same file as `launcherExecutable` starts nothing (LauncherItself);
// - a missing file fails as not installed yet;
// - a name ending in ".exe" (any letter case) is started as `wine PATH`, and fails when
//   there is no wine on the PATH;
// - otherwise the file is executed itself; a list without file modes leaves the game
//   without the owner's execute permission, so such a file first gets it (and the
//   group's and others' where they may read it). A file that cannot get it (read-only
//   file system, another owner) or cannot be executed (noexec mount, not a program)
//   fails as not executable.
// Does not wait for the game.
GameStartResult StartGame(const std::string& launcherFolder, const std::string& gamePath,
                          const std::filesystem::path& launcherExecutable);

}  // namespace window
