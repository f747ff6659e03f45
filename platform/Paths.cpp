/*
 * Works out the launcher's folder and turns list paths into paths on disk. LauncherFolder prefers
 * the override that SetLauncherFolder stores and otherwise asks ExecutablePath. DiskPath is
 * DiskPathUnder with an empty base. IsSafeListPath judges the text alone, and DiskPathUnder does
 * not call it, so a caller that needs that check makes it first.
 */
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

// An empty folder clears the override, and LauncherFolder goes back to the executable's folder.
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

bool IsSafeListPath(std::string_view p) {
  if (p.find('\0') != std::string_view::npos) return false;
  if (!p.empty() && (p.front() == '\\' || p.front() == '/')) return false;  // rooted, UNC
  if (p.size() >= 2 && p[1] == ':') return false;  // drive prefix, rooted or drive-relative
  size_t start = 0;
  for (;;) {
    size_t end = p.find_first_of("\\/", start);
    // Whole components are compared, so "a..b" passes while "a\..\b" is refused at its second
    // component.
    if (p.substr(start, end == std::string_view::npos ? p.npos : end - start) == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

fs::path DiskPath(std::string_view utf8_path) { return DiskPathUnder(fs::path(), utf8_path); }

// Walks the components from left to right, settling each name before the next is looked up below
// it. With "data/A.txt" under base, "Data\a.TXT" first becomes "data", then "data/A.txt".
fs::path DiskPathUnder(const fs::path& base, std::string_view utf8_path) {
  // An absolute path keeps its root; only the components below it are matched.
  fs::path result = !utf8_path.empty() && utf8_path.front() == '/' ? fs::path("/") : fs::path();
  // The path that names `result` for the file system: under `base` unless absolute.
  auto on_disk = [&](const fs::path& p) { return base.empty() || p.is_absolute() ? p : base / p; };
  // Once a component has no match, nothing below it can exist either, so the remaining ones are
  // taken as written without searching the disk.
  bool parent_exists = true;
  size_t start = 0;
  for (;;) {
    size_t end = utf8_path.find_first_of("\\/", start);
    std::string part(utf8_path.substr(start, end == std::string_view::npos ? utf8_path.npos : end - start));
    // Empty components from doubled or trailing separators are dropped: "a\\b\" becomes "a/b".
    if (!part.empty()) {
      fs::path exact = result.empty() ? fs::path(part) : result / part;
      std::error_code ec;
      // An exact name wins over a case variant. symlink_status does not follow links, so a
      // dangling link counts as existing too.
      if (parent_exists && !fs::exists(fs::symlink_status(on_disk(exact), ec))) {
        // Look for an entry whose name differs only in letter case.
        bool found = false;
        fs::path dir = result.empty() ? (base.empty() ? fs::path(".") : base) : on_disk(result);
        // A folder that cannot be listed sets ec and ends the search, which then counts as no
        // match.
        for (fs::directory_iterator it(dir, ec), stop; !ec && it != stop; it.increment(ec)) {
          std::string name = it->path().filename().string();
          if (CompareIgnoreCase(std::string_view(name), std::string_view(part)) == 0) {
            exact = result.empty() ? fs::path(name) : result / name;
            found = true;
            break;
          }
        }
        if (!found) parent_exists = false;
      }
      result = exact;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return on_disk(result);
}

}  // namespace platform
