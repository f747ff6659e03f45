#include "platform/Paths.h"

#include <system_error>

#include "platform/Text.h"

namespace fs = std::filesystem;

namespace platform {
namespace {
std::string launcher_folder_override;
}

fs::path ExecutablePath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

std::string LauncherFolder() {
  if (!launcher_folder_override.empty()) return launcher_folder_override;
  std::string folder = ExecutablePath().parent_path().string();
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

void SetLauncherFolder(const std::string& folder) {
  launcher_folder_override = folder;
  if (!launcher_folder_override.empty() && launcher_folder_override.back() != '/') {
    launcher_folder_override += '/';
  }
}

std::string ExtractFilePath(std::string_view path) {
  size_t pos = path.find_last_of("\\/:");
  return pos == std::string_view::npos ? std::string() : std::string(path.substr(0, pos + 1));
}

}  // namespace platform
