/*
 * Finds the launcher's folder and cuts the folder part from a path. A folder set at start-up wins
 * over the executable's own; both end in a separator, so a file name can be appended directly.
 */
#include "platform/Paths.h"

namespace fs = std::filesystem;

namespace platform {
namespace {
std::string launcher_folder_override;

bool EndsInSeparator(const std::string& folder) {
  if (folder.empty()) return false;
#ifdef _WIN32
  if (folder.back() == '\\') return true;
#endif
  return folder.back() == '/';
}
}  // namespace

std::string LauncherFolder() {
  if (!launcher_folder_override.empty()) return launcher_folder_override;
  std::string folder = PathToUtf8(ExecutablePath().parent_path());
  if (!EndsInSeparator(folder)) folder += '/';
  return folder;
}

void SetLauncherFolder(const std::string& folder) {
  launcher_folder_override = folder;
  // An empty folder stays empty, which LauncherFolder takes as no override.
  if (!launcher_folder_override.empty() && !EndsInSeparator(launcher_folder_override)) {
    launcher_folder_override += '/';
  }
}

std::string ExtractFilePath(std::string_view path) {
  // In "a/b.txt" the last separator is at 1, which gives "a/".
  size_t pos = path.find_last_of("\\/:");
  return pos == std::string_view::npos ? std::string() : std::string(path.substr(0, pos + 1));
}

}  // namespace platform
