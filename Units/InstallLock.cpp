#include "Units/InstallLock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace units {

platform::Result<InstallLock> InstallLock::Acquire(const std::string& installDir) {
  std::string path = installDir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += kInstallLockName;
  auto file = platform::FileHandle::Open(path, O_RDWR | O_CREAT, 0644);
  if (!file) return file.error();
  while (::flock(file->get(), LOCK_EX) != 0) {
    if (errno != EINTR) return platform::ErrnoError("cannot lock " + path);
  }
  return InstallLock(std::move(*file));
}

}  // namespace units
