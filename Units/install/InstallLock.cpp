#include "Units/install/InstallLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace units {
namespace {

// The open file is the one under `path` now.
bool SameFile(int fd, const std::string& path) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// Takes the lock on `fd`, waiting as `wait` says. 0 or the errno of the failure.
int LockExclusive(int fd, const LockWait& wait, bool& announced) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errno;
    if (!announced) {
      announced = true;
      if (wait.onBusy) wait.onBusy();
    }
    if (!wait.stopRequested) {
      // Nobody can ask this wait to end: sleep in the kernel until the holder is done.
      while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return errno;
      }
      return 0;
    }
    if (wait.stopRequested()) return ECANCELED;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

platform::Result<InstallLock> InstallLock::Acquire(const std::string& installDir, const LockWait& wait) {
  std::string path = installDir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += kInstallLockName;
  bool announced = false;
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
    if (const int failed = LockExclusive(file->get(), wait, announced); failed != 0) {
      return platform::Error{"cannot lock " + path, failed};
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
