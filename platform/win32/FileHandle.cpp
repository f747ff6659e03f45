// FileHandle on Windows: HANDLEs, ReadFile, WriteFile, FlushFileBuffers.
#include "platform/FileHandle.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>

#include "platform/win32/SystemError.h"
#include "platform/win32/WideText.h"

namespace platform {
namespace {

// The most one ReadFile or WriteFile call moves: its count is a DWORD.
constexpr size_t kMostPerCall = 1u << 30;

DWORD DesiredAccess(int flags) {
  switch (flags & (O_WRONLY | O_RDWR)) {
    case O_WRONLY:
      return GENERIC_WRITE;
    case O_RDWR:
      return GENERIC_READ | GENERIC_WRITE;
    default:
      return GENERIC_READ;
  }
}

// open(2)'s O_CREAT, O_EXCL and O_TRUNC as CreateFileW's disposition.
DWORD CreationDisposition(int flags) {
  const bool create = (flags & O_CREAT) != 0;
  const bool exclusive = (flags & O_EXCL) != 0;
  const bool truncate = (flags & O_TRUNC) != 0;
  if (create && exclusive) return CREATE_NEW;
  if (create && truncate) return CREATE_ALWAYS;
  if (create) return OPEN_ALWAYS;
  if (truncate) return TRUNCATE_EXISTING;
  return OPEN_EXISTING;
}

bool IsFolder(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  return ::GetFileInformationByHandle(handle, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool IsFolder(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A failed read: EISDIR on a folder's handle, as read(2) says.
Error ReadError(HANDLE handle) {
  Error error = WindowsError("cannot read");
  if (IsFolder(handle)) error.errnum = EISDIR;
  return error;
}

}  // namespace

Result<FileHandle> FileHandle::Open(const std::string& path, int flags, mode_t) {
  // Shared for deleting too: as on POSIX, an open file does not stop a rename over its
  // name or its removal. Not inheritable: the counterpart of O_CLOEXEC.
  // Backup semantics let a folder open for reading as open(2) does; its reads then fail
  // with EISDIR.
  const std::wstring wide = Widen(path);
  HANDLE handle = ::CreateFileW(wide.c_str(), DesiredAccess(flags), FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, CreationDisposition(flags), FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS,
                                nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    Error error = WindowsError("cannot open " + path);
    // Writing to a folder is denied; open(2) calls that EISDIR.
    if (error.errnum == EACCES && IsFolder(wide)) error.errnum = EISDIR;
    return error;
  }
  return FileHandle(handle);
}

int FileHandle::Close() {
  if (fd_ == kClosed) return 0;
  if (::CloseHandle(std::exchange(fd_, kClosed))) return 0;
  errno = ErrnoFromWindowsError(::GetLastError());
  return -1;
}

Status FileHandle::WriteAll(const void* data, size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    DWORD written = 0;
    if (!::WriteFile(fd_, bytes, static_cast<DWORD>(std::min(size, kMostPerCall)), &written, nullptr)) {
      return WindowsError("cannot write");
    }
    bytes += written;
    size -= written;
  }
  return {};
}

Result<size_t> FileHandle::Read(void* buffer, size_t size) {
  DWORD got = 0;
  if (!::ReadFile(fd_, buffer, static_cast<DWORD>(std::min(size, kMostPerCall)), &got, nullptr)) {
    // The writer of a pipe went away: its end of file.
    if (::GetLastError() == ERROR_BROKEN_PIPE) return size_t{0};
    return ReadError(fd_);
  }
  return static_cast<size_t>(got);
}

Result<size_t> FileHandle::ReadAt(void* buffer, size_t size, uint64_t offset) const {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!::ReadFile(fd_, buffer, static_cast<DWORD>(std::min(size, kMostPerCall)), &got, &at)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return size_t{0};
    return ReadError(fd_);
  }
  return static_cast<size_t>(got);
}

Status FileHandle::Sync() {
  if (!::FlushFileBuffers(fd_)) return WindowsError("cannot flush");
  return {};
}

Status FileHandle::SyncData() { return Sync(); }

Result<FileHandle> FileHandle::Duplicate() const {
  HANDLE copy = nullptr;
  const HANDLE process = GetCurrentProcess();
  if (!DuplicateHandle(process, fd_, process, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return WindowsError("cannot duplicate a file handle");
  }
  return FileHandle(copy);
}

Result<FileHandle> FileHandle::SecondReader() const {
  // A duplicated handle shares the file object and so its position, which ReadFile at an
  // offset moves: a reader of its own keeps the writer's position where it is.
  HANDLE reader = ::ReOpenFile(fd_, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  if (reader == INVALID_HANDLE_VALUE) return WindowsError("cannot open a file again for reading");
  return FileHandle(reader);
}

Status FileHandle::TruncateAt(uint64_t size) {
  LARGE_INTEGER position{};
  position.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFilePointerEx(fd_, position, nullptr, FILE_BEGIN) || !SetEndOfFile(fd_)) {
    return WindowsError("cannot cut a file");
  }
  return {};
}

Status FileHandle::CloseChecked() {
  if (Close() != 0) return ErrnoError("cannot close");
  return {};
}

// Windows grows a process's handle table without stalling the threads that open files,
// and sets no per-process limit below the system's own (about 16 million handles).
void ReserveDescriptorTable(int) {}

uint64_t DescriptorLimit() { return UINT64_MAX; }

}  // namespace platform
