#include "platform/FileLock.h"

#include <windows.h>

#include "platform/win32/SystemError.h"
#include "platform/win32/WideText.h"

namespace platform {
namespace {

// The whole file, whatever its length: every byte offset there can be.
BOOL LockWholeFile(HANDLE file, DWORD flags) {
  OVERLAPPED from_start{};
  return ::LockFileEx(file, flags | LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &from_start);
}

bool Identity(HANDLE file, BY_HANDLE_FILE_INFORMATION& info) { return ::GetFileInformationByHandle(file, &info) != 0; }

}  // namespace

Result<bool> TryLockExclusive(const FileHandle& file) {
  if (LockWholeFile(file.get(), LOCKFILE_FAIL_IMMEDIATELY)) return true;
  if (::GetLastError() == ERROR_LOCK_VIOLATION || ::GetLastError() == ERROR_IO_PENDING) return false;
  return WindowsError("cannot lock");
}

Status LockExclusive(const FileHandle& file) {
  if (!LockWholeFile(file.get(), 0)) return WindowsError("cannot lock");
  return {};
}

bool IsFileNamed(const FileHandle& file, const std::string& path) {
  // A removed file keeps its name until its last handle closes: one that is to go is no
  // longer the one under its name.
  FILE_STANDARD_INFO standard{};
  if (!::GetFileInformationByHandleEx(file.get(), FileStandardInfo, &standard, sizeof standard) ||
      standard.DeletePending) {
    return false;
  }
  // Opened for no access at all: this looks at the file without disturbing a lock on it.
  HANDLE named = ::CreateFileW(Widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (named == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION held{}, now{};
  const bool same = Identity(file.get(), held) && Identity(named, now) &&
                    held.dwVolumeSerialNumber == now.dwVolumeSerialNumber && held.nFileIndexHigh == now.nFileIndexHigh &&
                    held.nFileIndexLow == now.nFileIndexLow;
  ::CloseHandle(named);
  return same;
}

}  // namespace platform
