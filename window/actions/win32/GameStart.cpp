// Starting the game on Windows: the program at the launcher's folder plus the game path,
// through CreateProcessW, without arguments, in the launcher's folder. Windows runs any
// ".exe" itself and keeps no execute permission, so neither wine nor a mode change comes
// into it; its file names ignore letter case, so the path is taken as it is.
#include "window/actions/GameStart.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include "platform/Paths.h"
#include "platform/Process.h"

namespace window {

namespace fs = std::filesystem;

namespace {

GameStartResult Failure(int error, const fs::path& path, std::string reason, bool withSystemText = true) {
  if (withSystemText && error != 0) reason += std::string(" (") + std::strerror(error) + ")";
  return {GameStartResult::Outcome::Failed, error, path, std::move(reason)};
}

bool IsNotExecutableError(int error) { return error == EACCES || error == EPERM || error == ENOEXEC; }

}  // namespace

std::string GameStartFailureText(const GameStartResult& result) {
  return platform::PathToUtf8(result.path) + "\n" + result.reason;
}

fs::path GameExecutablePath(const std::string& launcherFolder, const std::string& gamePath) {
  // The game path continues the folder's text: a leading separator does not make it
  // absolute (nor a drive root of the folder's drive).
  const size_t start = std::min(gamePath.find_first_not_of("\\/"), gamePath.size());
  std::string relative = gamePath.substr(start);
  std::replace(relative.begin(), relative.end(), '\\', '/');
  return platform::PathFromUtf8(launcherFolder) / platform::PathFromUtf8(relative);
}

GameStartResult StartGame(const std::string& launcherFolder, const std::string& gamePath,
                          const fs::path& launcherExecutable) {
  std::error_code ec;
  const fs::path game = fs::absolute(GameExecutablePath(launcherFolder, gamePath), ec);
  const fs::file_status status = fs::status(game, ec);
  if (ec || !fs::exists(status)) {
    if (!fs::exists(status)) return Failure(ENOENT, game, kGameNotInstalled, false);
    return Failure(ec.value(), game, kGameNotStarted);
  }
  if (fs::equivalent(game, launcherExecutable, ec) && !ec) return {GameStartResult::Outcome::LauncherItself, 0, game, {}};
  if (!fs::is_regular_file(status)) return Failure(EACCES, game, std::string(kGameNotExecutable) + " (not a file)", false);

  if (platform::Status started = platform::StartDetached(game, {}, platform::PathFromUtf8(launcherFolder)); !started) {
    const int error = started.error().errnum;
    return Failure(error, game, IsNotExecutableError(error) ? kGameNotExecutable : kGameNotStarted);
  }
  return {GameStartResult::Outcome::Started, 0, game, {}};
}

}  // namespace window
