#include "platform/FileStatus.h"

#include <windows.h>

#include "platform/win32/SystemError.h"
#include "platform/win32/WideText.h"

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

Status RemoveFile(const std::string& path) {
  if (!DeleteFileW(Widen(path).c_str())) return WindowsError("cannot remove " + path);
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
