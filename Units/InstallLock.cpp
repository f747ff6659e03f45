#include "Units/InstallLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace units {
namespace {

// The open file is the one under `path` now.
bool SameFile(int fd, const std::string& path) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

}  // namespace

platform::Result<InstallLock> InstallLock::Acquire(const std::string& installDir) {
  std::string path = installDir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += kInstallLockName;
  for (;;) {
    // Made here, or found: then it belongs to a run that holds it now or to one that was
    // killed.
    auto file = platform::FileHandle::Open(path, O_RDWR | O_CREAT | O_EXCL, 0644);
    const bool found = !file && file.error().errnum == EEXIST;
    if (found) file = platform::FileHandle::Open(path, O_RDWR);
    if (!file) {
      if (found && file.error().errnum == ENOENT) continue;  // its holder just removed it
      return file.error();
    }
    while (::flock(file->get(), LOCK_EX) != 0) {
      if (errno != EINTR) return platform::ErrnoError("cannot lock " + path);
    }
    // A holder that ends removes the file before releasing it: a lock taken on a file that
    // is no longer under this name guards nothing, so start over. A found file still under
    // its name when the lock is granted was left by a run that never got to remove it.
    if (SameFile(file->get(), path)) return InstallLock(std::move(path), std::move(*file), /*leftBehind=*/found);
  }
}

InstallLock::~InstallLock() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace units
