/*
 * Reports a file's kind, size and mode by path or open handle, and wraps the calls that change
 * permissions or create and remove entries. The lookups differ only in the stat call they make;
 * FromStat turns each result into a FileStatus.
 */
#include "platform/FileStatus.h"

#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

FileStatus FromStat(const struct stat& info) {
  FileStatus status;
  // Keeps the setuid, setgid and sticky bits along with the nine permission bits.
  status.mode = info.st_mode & 07777;
  if (S_ISREG(info.st_mode)) {
    status.kind = FileKind::kRegular;
    // Only a regular file gets its size reported; other kinds keep the field's default.
    status.size = static_cast<uint64_t>(info.st_size);
  } else if (S_ISDIR(info.st_mode)) {
    status.kind = FileKind::kFolder;
  } else if (S_ISLNK(info.st_mode)) {
    status.kind = FileKind::kLink;
  }
  return status;
}

}  // namespace

Result<FileStatus> StatusOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return ErrnoError("cannot look at " + path);
  return FromStat(info);
}

// Does not follow a final symbolic link, so a link is reported as kLink, even a dangling one.
Result<FileStatus> LinkStatusOf(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return ErrnoError("cannot look at " + path);
  return FromStat(info);
}

Result<FileStatus> StatusOf(const FileHandle& file) {
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return ErrnoError("cannot look at an open file");
  return FromStat(info);
}

Status SetPermissions(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return ErrnoError("cannot change the permissions of " + path);
  return {};
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return ErrnoError("cannot remove " + path);
  return {};
}

// The process's umask may clear bits of mode, and an existing path is an error.
Status CreateFolder(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return ErrnoError("cannot create " + path);
  return {};
}

Status RemoveEmptyFolder(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return ErrnoError("cannot remove " + path);
  return {};
}

}  // namespace platform
