#include "Units/list/ListPath.h"

#include <algorithm>
#include <system_error>

#include "platform/Paths.h"
#include "platform/Text.h"

namespace fs = std::filesystem;

namespace units {

bool IsSafeListPath(std::string_view p) {
  if (p.find('\0') != std::string_view::npos) return false;
  if (!p.empty() && (p.front() == '\\' || p.front() == '/')) return false;  // rooted, UNC
  if (p.size() >= 2 && p[1] == ':') return false;  // drive prefix, rooted or drive-relative
  size_t start = 0;
  for (;;) {
    size_t end = p.find_first_of("\\/", start);
    if (p.substr(start, end == std::string_view::npos ? p.npos : end - start) == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

ListPathText ReadListPath(std::string_view listBytes) {
  // The path fields hold 4095 bytes and a terminator. A path of 8191 UTF-16 units or
  // more, the wide fields' limit, has at least as many bytes, so this one limit covers
  // both.
  constexpr size_t kMaxBytes = 4095;
  ListPathText read;
  read.path = platform::Utf16ToUtf8(platform::Utf8ToUtf16(listBytes));
  if (read.path.size() >= kMaxBytes) {
    read.tooLong = true;
    size_t keep = kMaxBytes;
    if (read.path.size() > keep) {
      // Step back to the start of the character that the cut would split.
      while (keep > 0 && (static_cast<unsigned char>(read.path[keep]) & 0xC0) == 0x80) --keep;
      read.path.resize(keep);
    }
  }
  return read;
}

fs::path DiskPath(std::string_view utf8_path) { return DiskPathUnder(fs::path(), utf8_path); }

std::optional<std::string> FolderNames::FindIgnoringCase(const fs::path& folder, std::string_view name) {
  auto [listing, added] = listings_.try_emplace(platform::PathToUtf8(folder));
  if (added) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), stop; !ec && it != stop; it.increment(ec)) {
      listing->second.push_back(platform::PathToUtf8(it->path().filename()));
    }
  }
  for (const std::string& candidate : listing->second) {
    if (platform::CompareIgnoreCase(std::string_view(candidate), name) == 0) return candidate;
  }
  return std::nullopt;
}

fs::path DiskPathUnder(const fs::path& base, std::string_view utf8_path, FolderNames* names) {
  // An absolute path keeps its root (on Windows a drive's or a share's too); only the
  // components below it are matched.
  fs::path result = platform::PathFromUtf8(utf8_path).root_path();
  // Without a caller's listings, folders are read afresh for this path alone.
  FolderNames readOnce;
  if (names == nullptr) names = &readOnce;
  // The path that names `result` for the file system: under `base` unless absolute.
  auto on_disk = [&](const fs::path& p) { return base.empty() || p.is_absolute() ? p : base / p; };
  bool parent_exists = true;
  size_t start = platform::PathToUtf8(result).size();
  for (;;) {
    size_t end = utf8_path.find_first_of("\\/", start);
    std::string part(utf8_path.substr(start, end == std::string_view::npos ? utf8_path.npos : end - start));
    if (!part.empty()) {
      fs::path exact = result.empty() ? platform::PathFromUtf8(part) : result / platform::PathFromUtf8(part);
      std::error_code ec;
      if (parent_exists && !fs::exists(fs::symlink_status(on_disk(exact), ec))) {
        // Look for an entry whose name differs only in letter case.
        fs::path dir = result.empty() ? (base.empty() ? fs::path(".") : base) : on_disk(result);
        std::optional<std::string> found = names->FindIgnoringCase(dir, part);
        if (found) {
          exact = result.empty() ? platform::PathFromUtf8(*found) : result / platform::PathFromUtf8(*found);
        } else {
          parent_exists = false;
        }
      }
      result = exact;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return on_disk(result);
}

std::string SameFileKey(std::string_view listPath) {
  std::string key;
  size_t start = 0;
  for (;;) {
    const size_t end = listPath.find_first_of("\\/", start);
    const std::string_view part = listPath.substr(start, end == std::string_view::npos ? listPath.npos : end - start);
    if (!part.empty() && part != ".") {
      if (!key.empty()) key += '/';
      key += part;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return platform::FoldCase(key);
}

std::string SlashedPath(std::string_view listPath) {
  std::string slashed(listPath);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  return slashed;
}

fs::path InstallPath(const std::string& installDir, std::string_view listPath, FolderNames* names) {
  // The installation folder is taken as it is, whatever characters its name holds.
  return DiskPathUnder(platform::PathFromUtf8(installDir), listPath, names);
}

}  // namespace units
