/*
 * Turns the launcher folder and the game's path into a started process, or into a result that says
 * why there is none. StartGame resolves the path, rules out a missing file, the launcher itself
 * and anything but a regular file, then runs the file directly or through wine. A failure carries
 * an errno value and a reason, which GameStartFailureText puts below the path.
 */
#include "window/actions/GameStart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "Units/list/ListPath.h"
#include "platform/Process.h"

namespace window {

namespace fs = std::filesystem;

namespace {

// A failure with the player's reason; the system's words follow it where they add to it.
GameStartResult Failure(int error, const fs::path& path, std::string reason, bool withSystemText = true) {
  if (withSystemText && error != 0) reason += std::string(" (") + std::strerror(error) + ")";
  return {GameStartResult::Outcome::Failed, error, path, std::move(reason)};
}

bool IsNotExecutableError(int error) { return error == EACCES || error == EPERM || error == ENOEXEC; }

// Only the last four characters count, with ASCII letters lowered: "Game.EXE" matches,
// "game.exe.bak" does not.
bool HasExeSuffix(const fs::path& path) {
  std::string name = path.filename().string();
  if (name.size() < 4) return false;
  std::string suffix = name.substr(name.size() - 4);
  for (char& c : suffix) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return suffix == ".exe";
}

}  // namespace

std::string GameStartFailureText(const GameStartResult& result) {
  return result.path.string() + "\n" + result.reason;
}

fs::path GameExecutablePath(const std::string& launcherFolder, const std::string& gamePath) {
  // The game path continues the folder's text: a leading separator does not make it
  // absolute.
  const size_t start = std::min(gamePath.find_first_not_of("\\/"), gamePath.size());
  // For an empty path or one of separators alone the search gives npos; std::min cuts it to the
  // size, since substr throws beyond the end.
  return units::DiskPathUnder(launcherFolder, std::string_view(gamePath).substr(start));
}

GameStartResult StartGame(const std::string& launcherFolder, const std::string& gamePath,
                          const fs::path& launcherExecutable) {
  const fs::path game = fs::absolute(GameExecutablePath(launcherFolder, gamePath));

  struct stat game_info{};
  if (::stat(game.c_str(), &game_info) != 0) {
    const int error = errno;
    // A game the list has not delivered yet: the player pressed Start after a failed or
    // unfinished update.
    if (error == ENOENT || error == ENOTDIR) return Failure(error, game, kGameNotInstalled, false);
    return Failure(error, game, kGameNotStarted);
  }
  // Device and inode identify the file itself, so a link to the launcher or another spelling of
  // its path is caught too. If the launcher cannot be examined, the check is skipped.
  struct stat launcher_info{};
  if (::stat(launcherExecutable.c_str(), &launcher_info) == 0 && launcher_info.st_dev == game_info.st_dev &&
      launcher_info.st_ino == game_info.st_ino) {
    return {GameStartResult::Outcome::LauncherItself, 0, game, {}};
  }
  if (!S_ISREG(game_info.st_mode)) return Failure(EACCES, game, std::string(kGameNotExecutable) + " (not a file)", false);

  fs::path program = game;
  std::vector<std::string> arguments;
  // This test comes before the one for execute permission, so a Windows program needs no execute
  // bit.
  if (HasExeSuffix(game)) {
    std::optional<fs::path> wine = platform::FindOnPath("wine");
    if (!wine) return Failure(ENOENT, game, kGameNeedsWine, false);
    program = *wine;
    arguments.push_back(game.string());
  } else if (::access(game.c_str(), X_OK) != 0) {
    // Execute permission is added for the owner, and for group and others only where they may
    // read: 0644 becomes 0755, 0640 becomes 0750.
    mode_t mode = game_info.st_mode & 07777;
    mode |= S_IXUSR;
    if (mode & S_IRGRP) mode |= S_IXGRP;
    if (mode & S_IROTH) mode |= S_IXOTH;
    if (::chmod(game.c_str(), mode) != 0) return Failure(errno, game, kGameNotExecutable);
  }

  if (platform::Status started = platform::StartDetached(program, arguments, launcherFolder); !started) {
    const int error = started.error().errnum;
    // wine itself failing to start is not the game's fault: say what failed.
    if (program == game && IsNotExecutableError(error)) return Failure(error, game, kGameNotExecutable);
    return Failure(error, game, program == game ? std::string(kGameNotStarted)
                                                : std::string(kGameNotStarted) + " with " + program.string());
  }
  return {GameStartResult::Outcome::Started, 0, game, {}};
}

}  // namespace window
