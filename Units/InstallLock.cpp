#include "Units/InstallLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace units {

platform::Result<InstallLock> InstallLock::Acquire(const std::string& installDir) {
  std::string path = installDir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += kInstallLockName;
  for (;;) {
    auto file = platform::FileHandle::Open(path, O_RDWR | O_CREAT, 0644);
    if (!file) return file.error();
    while (::flock(file->get(), LOCK_EX) != 0) {
      if (errno != EINTR) return platform::ErrnoError("cannot lock " + path);
    }
    // The previous holder removes the file before releasing it: a lock taken on a file
    // that is no longer under this name guards nothing, so start over.
    struct stat held {}, named {};
    if (::fstat(file->get(), &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      return InstallLock(std::move(path), std::move(*file));
    }
  }
}

InstallLock::~InstallLock() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace units
