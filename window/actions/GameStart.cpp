/*
 * Turns the configured game path into a file on disk and launches it detached from the launcher.
 * StartGame resolves the path, rules out the launcher itself and anything that is not a regular
 * file, then picks between wine and direct execution, adding missing execute permission for the
 * latter. Each check relies on the stat result taken at the beginning.
 */
#include "window/actions/GameStart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "Units/ListPath.h"
#include "platform/Process.h"

namespace window {

namespace fs = std::filesystem;

namespace {

GameStartResult Failure(int error, std::string step, const fs::path& path) {
  return {GameStartResult::Outcome::Failed, error, std::move(step) + " " + path.string()};
}

// Folds only ASCII letters, so the result does not depend on the locale: "Game.EXE" matches.
bool HasExeSuffix(const fs::path& path) {
  std::string name = path.filename().string();
  if (name.size() < 4) return false;
  std::string suffix = name.substr(name.size() - 4);
  for (char& c : suffix) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return suffix == ".exe";
}

}  // namespace

fs::path GameExecutablePath(const std::string& launcherFolder, const std::string& gamePath) {
  // The game path continues the folder's text: a leading separator does not make it
  // absolute.
  const size_t start = std::min(gamePath.find_first_not_of("\\/"), gamePath.size());
  // For an empty path or one made only of separators, find_first_not_of returns npos; the min
  // above turns that into the path's size, so substr gives an empty rest and does not throw.
  return units::DiskPathUnder(launcherFolder, std::string_view(gamePath).substr(start));
}

GameStartResult StartGame(const std::string& launcherFolder, const std::string& gamePath,
                          const fs::path& launcherExecutable) {
  // Made absolute because the program starts in launcherFolder, where a relative path would be
  // resolved a second time.
  const fs::path game = fs::absolute(GameExecutablePath(launcherFolder, gamePath));

  struct stat game_info{};
  if (::stat(game.c_str(), &game_info) != 0) return Failure(errno, "cannot find", game);
  struct stat launcher_info{};
  // Comparing device and inode recognises the launcher through symbolic links, hard links and
  // other spellings of its path. When the launcher's own file cannot be examined, the comparison
  // is skipped and the start goes on.
  if (::stat(launcherExecutable.c_str(), &launcher_info) == 0 && launcher_info.st_dev == game_info.st_dev &&
      launcher_info.st_ino == game_info.st_ino) {
    return {GameStartResult::Outcome::LauncherItself, 0, {}};
  }
  if (!S_ISREG(game_info.st_mode)) return Failure(EACCES, "not a file:", game);

  fs::path program = game;
  std::vector<std::string> arguments;
  std::optional<fs::path> wine = HasExeSuffix(game) ? platform::FindOnPath("wine") : std::nullopt;
  if (wine) {
    program = *wine;
    // wine opens the game as its argument, so the file needs no execute permission and the branch
    // below is passed over.
    arguments.push_back(game.string());
  } else if (::access(game.c_str(), X_OK) != 0) {
    // Keeps the permission bits and drops the file type. Execute is then added only beside read
    // for group and others: 0644 becomes 0755, 0640 becomes 0750.
    mode_t mode = game_info.st_mode & 07777;
    mode |= S_IXUSR;
    if (mode & S_IRGRP) mode |= S_IXGRP;
    if (mode & S_IROTH) mode |= S_IXOTH;
    if (::chmod(game.c_str(), mode) != 0) return Failure(errno, "cannot make executable", game);
  }

  if (platform::Status started = platform::StartDetached(program, arguments, launcherFolder); !started) {
    return Failure(started.error().errnum, "cannot start", program);
  }
  return {GameStartResult::Outcome::Started, 0, {}};
}

}  // namespace window
