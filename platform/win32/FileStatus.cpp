#include "platform/FileStatus.h"

#include <windows.h>

#include <filesystem>
#include <optional>

#include "platform/AtomicFile.h"
#include "platform/Paths.h"

#include "platform/win32/SystemError.h"
#include "platform/win32/WideText.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

FileStatus FromAttributes(DWORD attributes, uint64_t size, bool followed) {
  FileStatus status;
  const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && !followed;
  if (link) {
    status.kind = FileKind::kLink;
    status.mode = 0777;
  } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    status.kind = FileKind::kFolder;
    status.mode = 0755;
  } else if ((attributes & FILE_ATTRIBUTE_DEVICE) == 0) {
    status.kind = FileKind::kRegular;
    status.mode = (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0644;
    status.size = size;
  }
  return status;
}

Result<FileStatus> OfHandle(HANDLE handle, const std::string& what) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return WindowsError("cannot look at " + what);
  const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (GetFileType(handle) != FILE_TYPE_DISK) return FileStatus{};
  return FromAttributes(info.dwFileAttributes, size, /*followed=*/true);
}

}  // namespace

Result<FileStatus> StatusOf(const std::string& path) {
  // Opened for no access at all, which any file allows, so that the link is followed.
  HANDLE handle = CreateFileW(Widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return WindowsError("cannot look at " + path);
  Result<FileStatus> status = OfHandle(handle, path);
  CloseHandle(handle);
  return status;
}

Result<FileStatus> LinkStatusOf(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard, &data)) {
    return WindowsError("cannot look at " + path);
  }
  const uint64_t size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return FromAttributes(data.dwFileAttributes, size, /*followed=*/false);
}

Result<FileStatus> StatusOf(const FileHandle& file) { return OfHandle(file.get(), "an open file"); }

Status SetPermissions(const std::string&, mode_t) { return {}; }

namespace {

// Moves a file aside, under an unused temporary name in its folder (which the engine
// sweeps away by its prefix should this program end before the removal): the name is
// free at once, whoever still holds the file open.
std::optional<fs::path> MovedAside(const fs::path& file) {
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(L".");
  Result<fs::path> aside = MakeUnderUnusedName(folder, kTemporaryNamePrefix, [&file](const fs::path& name) -> Status {
    if (!MoveFileExW(file.c_str(), name.c_str(), 0)) return WindowsError("cannot move aside");
    return {};
  });
  return aside ? std::optional<fs::path>(std::move(*aside)) : std::nullopt;
}

}  // namespace

Status RemoveFile(const std::string& path) {
  // A file that another handle holds open (FILE_SHARE_DELETE) keeps its name after
  // DeleteFileW until the last handle closes, and until then that name can be neither
  // opened nor made anew. Renamed aside first, it leaves the name at once, as unlink(2)
  // does. Folders and read-only files are left to DeleteFileW, which refuses them.
  const fs::path file = PathFromUtf8(path);
  const DWORD attributes = GetFileAttributesW(file.c_str());
  const bool plain = attributes != INVALID_FILE_ATTRIBUTES &&
                     (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) == 0;
  if (plain) {
    if (std::optional<fs::path> aside = MovedAside(file)) {
      (void)DeleteFileW(aside->c_str());
      return {};
    }
  }
  if (!DeleteFileW(file.c_str())) return WindowsError("cannot remove " + path);
  return {};
}

Status CreateFolder(const std::string& path, mode_t) {
  if (!CreateDirectoryW(Widen(path).c_str(), nullptr)) return WindowsError("cannot create " + path);
  return {};
}

Status RemoveEmptyFolder(const std::string& path) {
  if (!RemoveDirectoryW(Widen(path).c_str())) return WindowsError("cannot remove " + path);
  return {};
}

}  // namespace platform
