// Starting the game from the Start button: the program at the launcher's folder plus the
// configured game path, detached from the launcher (own session, never a zombie of it),
// in the launcher's folder, without arguments and without a shell.
#pragma once

#include <filesystem>
#include <string>

namespace window {

struct GameStartResult {
  enum class Outcome {
    Started,          // the game runs (or wine runs it)
    LauncherItself,   // the path names the running launcher: nothing was started
    Failed,           // see error and context
  };
  Outcome outcome = Outcome::Failed;
  int error = 0;          // errno of the failed step
  std::string context;    // the failed step and the path it worked on
};

// The game's path on disk: `launcherFolder` (taken as it is) followed by `gamePath`, whose
// backslashes become '/' and whose components that exist only under a name differing in
// letter case take that name.
std::filesystem::path GameExecutablePath(const std::string& launcherFolder, const std::string& gamePath);

// Starts the game at GameExecutablePath(launcherFolder, gamePath) with `launcherFolder` as
// its working folder:
// - a path naming the same file as `launcherExecutable` starts nothing (LauncherItself);
// - a name ending in ".exe" (any letter case) is started as `wine PATH` when wine is on
//   the PATH;
// - otherwise the file is executed itself; the update list carries no file modes, so a
//   file without the owner's execute permission first gets it (and the group's and
//   others' where they may read it).
// Does not wait for the game.
GameStartResult StartGame(const std::string& launcherFolder, const std::string& gamePath,
                          const std::filesystem::path& launcherExecutable);

}  // namespace window
