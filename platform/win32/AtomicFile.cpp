// The steps of file replacement on Windows: MoveFileExW replaces the target in one step
// and, with MOVEFILE_WRITE_THROUGH, returns only once the rename is on disk, which stands
// in for the flush of the folder that POSIX needs.
#include "platform/AtomicFile.h"

#include <windows.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/Paths.h"
#include "platform/win32/SystemError.h"
#include "platform/win32/WideText.h"

namespace fs = std::filesystem;

namespace platform {

// Windows files carry no permission bits: a program runs without an executable bit, and
// every file the launcher writes is one its user may write again.
Status TemporaryFile::SetMode(mode_t) { return {}; }

void TemporaryFile::Discard() {
  file_.Close();
  if (path_.empty()) return;
  ::DeleteFileW(path_.c_str());
  path_.clear();
}

namespace {

// FILE_RENAME_INFO as Windows 10 1607 and later read it, for FileRenameInfoEx: Flags in
// place of ReplaceIfExists.
struct RenameInfoEx {
  DWORD flags;
  HANDLE rootDirectory;
  DWORD fileNameLength;
  WCHAR fileName[1];
};
static_assert(offsetof(RenameInfoEx, rootDirectory) == offsetof(FILE_RENAME_INFO, RootDirectory));
static_assert(offsetof(RenameInfoEx, fileName) == offsetof(FILE_RENAME_INFO, FileName));
constexpr DWORD kReplaceIfExists = 0x1;  // FILE_RENAME_FLAG_REPLACE_IF_EXISTS
constexpr DWORD kPosixSemantics = 0x2;   // FILE_RENAME_FLAG_POSIX_SEMANTICS
// FileRenameInfoEx, which MinGW's headers name only for _WIN32_WINNT 0x0A000002 and later.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// A rename with POSIX semantics: the target's name goes to `from` even while other
// handles (opened with FILE_SHARE_DELETE, as FileHandle opens) hold the old target open.
// Windows 10 1709 and later on NTFS; elsewhere it fails and the caller's error stands.
bool RenameOverOpenTarget(const fs::path& from, const fs::path& to) {
  HANDLE source = ::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (source == INVALID_HANDLE_VALUE) return false;
  const std::wstring target = fs::absolute(to).native();
  std::vector<unsigned char> buffer(sizeof(RenameInfoEx) + target.size() * sizeof(WCHAR));
  auto* info = reinterpret_cast<RenameInfoEx*>(buffer.data());
  info->flags = kReplaceIfExists | kPosixSemantics;
  info->rootDirectory = nullptr;
  info->fileNameLength = static_cast<DWORD>(target.size() * sizeof(WCHAR));
  std::memcpy(info->fileName, target.c_str(), target.size() * sizeof(WCHAR));
  const bool renamed =
      ::SetFileInformationByHandle(source, kFileRenameInfoEx, info, static_cast<DWORD>(buffer.size())) != 0;
  ::CloseHandle(source);
  return renamed;
}

// Whether another program holds `file` open so that it can be neither written nor
// removed: a game holding its file without sharing it, or a running program's image.
bool HeldByAnotherProgram(const fs::path& file) {
  HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    ::CloseHandle(handle);
    return false;
  }
  return ::GetLastError() == ERROR_SHARING_VIOLATION;
}

}  // namespace

Status RenameOver(const fs::path& from, const fs::path& to) {
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
  // A target that another handle holds open is refused; the POSIX-semantics rename takes
  // its name anyway (without writing through: the rename is journaled, not yet flushed).
  Error error = WindowsError("cannot rename " + PathToUtf8(from) + " to " + PathToUtf8(to));
  if ((error.errnum == EACCES || error.errnum == EBUSY) && RenameOverOpenTarget(from, to)) return {};
  // The system says "access denied" for a target that another program holds open as for
  // one this program may not write; the target itself tells them apart.
  if (error.errnum == EACCES && HeldByAnotherProgram(to)) {
    error.errnum = EBUSY;
    error.systemCode = ERROR_SHARING_VIOLATION;
  }
  return error;
}

// Nothing to flush (see above); a folder that is not there is still an error, as on POSIX.
Status SyncFolder(const std::string& folder) {
  const DWORD attributes = ::GetFileAttributesW(Widen(folder).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return WindowsError("cannot open " + folder);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return Error{"cannot open " + folder, ENOTDIR};
  return {};
}

Status SyncFileSystemOf(const std::string& folder) { return SyncFolder(folder); }

}  // namespace platform
