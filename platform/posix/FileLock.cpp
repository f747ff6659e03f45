/*
 * Takes exclusive flock locks, waiting or not, and checks whether a path still leads to the open
 * file. Such a lock belongs to the open file description, so duplicated descriptors share it.
 */
#include "platform/FileLock.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

namespace platform {

Result<bool> TryLockExclusive(const FileHandle& file) {
  for (;;) {
    if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    // Another holder is an ordinary outcome here, not an error.
    if (errno == EWOULDBLOCK) return false;
    return ErrnoError("cannot lock");
  }
}

Status LockExclusive(const FileHandle& file) {
  while (::flock(file.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return ErrnoError("cannot lock");
  }
  return {};
}

bool IsFileNamed(const FileHandle& file, const std::string& path) {
  struct stat held {}, named {};
  return ::fstat(file.get(), &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

}  // namespace platform
