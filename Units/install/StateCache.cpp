#include "Units/install/StateCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <vector>

#include "Units/list/ListPath.h"
#include "platform/AtomicFile.h"
#include "platform/Endian.h"
#include "platform/FileHandle.h"
#include "platform/FileStatus.h"
#include "platform/Paths.h"
#include "platform/Text.h"

namespace units {
namespace {

// The toolkit's file error: what failed, the path, and the system's reason.
platform::Error FileError(const std::string& what, const std::string& path, int error) {
  return platform::Error{what + " \"" + path + "\". " + std::strerror(error)};
}

// The components of a list path that name something: separators of either kind, empty
// and "." components dropped.
std::vector<std::string_view> Components(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = path.find_first_of("\\/", start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// `entry` names `target` or a path below it, ignoring letter case.
// The characters of UTF-8 text: its bytes that begin one (never more than the
// characters it decodes to).
size_t CharacterCount(std::string_view utf8) {
  return static_cast<size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool TakesPath(const std::vector<std::string_view>& target, std::string_view entry) {
  const std::vector<std::string_view> parts = Components(entry);
  if (target.empty() || parts.size() < target.size()) return false;
  for (size_t i = 0; i < target.size(); ++i) {
    if (platform::CompareIgnoreCase(parts[i], target[i]) != 0) return false;
  }
  return true;
}

}  // namespace

std::string StateCachePath(const std::string& launcher_folder, const std::string& game_path) {
  std::string path = launcher_folder;
  if (!path.empty() && path.back() != '/') path += '/';
  // Folders of the game path that exist under another letter case are reused, as the
  // installation's other files are.
  return platform::PathToUtf8(DiskPath(path + platform::ExtractFilePath(game_path) + kStateCacheName));
}

std::string OwnFileName(std::string_view name, bool takenByList) {
  return takenByList ? ".launcher" PLATFORM_OWN_NAME_MARK + std::string(name) : std::string(name);
}

bool ListTakesPath(const FileSet& files, const File& selfEntry, std::string_view listPath) {
  const std::vector<std::string_view> target = Components(listPath);
  // An entry with fewer bytes than the target's last component has characters cannot
  // take it, whatever letter case folding does to the bytes: most are skipped at once.
  const size_t shortest = target.empty() ? 0 : CharacterCount(target.back());
  auto takes = [&](const File& entry) {
    if (entry.path.size() < shortest) return false;
    return TakesPath(target, entry.path);
  };
  if (!selfEntry.path.empty() && takes(selfEntry)) return true;
  for (const File& entry : files) {
    if (takes(entry)) return true;
  }
  return false;
}

StateCacheLocation StateCachePathFor(const std::string& launcher_folder, const std::string& game_path,
                                     const FileSet& files, const File& selfEntry) {
  const std::string folder = platform::ExtractFilePath(game_path);
  std::string path = launcher_folder;
  if (!path.empty() && path.back() != '/') path += '/';
  return {path + folder, ListTakesPath(files, selfEntry, folder + kStateCacheName)};
}

std::string StateCacheLocation::Folder() const { return platform::PathToUtf8(DiskPath(folder)); }

std::string StateCacheLocation::Path() const {
  // The moved name holds a backslash: only the folder part goes through the letter-case
  // lookup, the name is used as it is.
  return platform::PathToUtf8(platform::PathFromUtf8(Folder()) / platform::PathFromUtf8(OwnFileName(kStateCacheName, moved)));
}

platform::Result<Timestamp> ReadStoredTimestamp(const std::string& path) {
  platform::Result<platform::FileStatus> info = platform::StatusOf(path);  // links followed
  if (!info) {
    if (info.error().errnum == ENOENT || info.error().errnum == ENOTDIR) return Timestamp{};
    return FileError("Cannot open file", path, info.error().errnum);
  }
  // A folder there may be the game's own (the cache then moves aside once the list is
  // read); a FIFO or a device would block or never end.
  if (info->kind != platform::FileKind::kRegular) return Timestamp{};
  // Non-blocking, and checked again once open: what lies there may change meanwhile.
  auto file = platform::FileHandle::Open(path, O_RDONLY | O_NONBLOCK);
  if (!file) return FileError("Cannot open file", path, file.error().errnum);
  info = platform::StatusOf(*file);
  if (!info || info->kind != platform::FileKind::kRegular) return Timestamp{};
  unsigned char bytes[8] = {};
  size_t got = 0;
  while (got < sizeof bytes) {
    platform::Result<size_t> n = file->Read(bytes + got, sizeof bytes - got);
    if (!n) return FileError("Cannot read file", path, n.error().errnum);
    if (*n == 0) break;
    got += *n;
  }
  return Timestamp{platform::LoadLE64(bytes)};
}

Timestamp PlausibleStoredTimestamp(Timestamp stored, std::optional<Timestamp> newestListed) {
  const double value = stored.AsDouble();
  if (!newestListed || !std::isfinite(value) || value < 0.0 || !(value <= newestListed->AsDouble())) {
    return Timestamp{};
  }
  return stored;
}

platform::Status WriteStoredTimestamp(const std::string& path, Timestamp value) {
  unsigned char bytes[8];
  platform::StoreLE64(bytes, value.bits);
  auto fail = [&](const platform::Error& error) { return FileError("Cannot create file", path, error.errnum); };
  // Under the staged-file prefix, so the run after a killed one removes it.
  auto file = platform::TemporaryFile::CreateBeside(path, platform::kTemporaryNamePrefix);
  if (!file) return fail(file.error());
  if (auto written = file->File().WriteAll(bytes, sizeof bytes); !written) return fail(written.error());
  if (auto synced = file->Sync(); !synced) return fail(synced.error());
  if (auto committed = file->Commit(); !committed) return fail(committed.error());
  const std::filesystem::path target(path);
  if (auto synced = platform::SyncFolder(target.has_parent_path() ? platform::PathToUtf8(target.parent_path()) : "."); !synced) {
    return fail(synced.error());
  }
  return {};
}

}  // namespace units
