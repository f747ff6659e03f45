#include "Units/install/InstallLock.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/FileLock.h"
#include "platform/FileStatus.h"

namespace units {
namespace {

// Takes the lock on `file`, waiting as `wait` says. 0 or the errno of the failure.
int LockExclusive(const platform::FileHandle& file, const LockWait& wait, bool& announced) {
  for (;;) {
    platform::Result<bool> taken = platform::TryLockExclusive(file);
    if (!taken) return taken.error().errnum;
    if (*taken) return 0;
    if (!announced) {
      announced = true;
      if (wait.onBusy) wait.onBusy();
    }
    if (!wait.stopRequested) {
      // Nobody can ask this wait to end: sleep in the kernel until the holder is done.
      platform::Status locked = platform::LockExclusive(file);
      return locked ? 0 : locked.error().errnum;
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
    if (const int failed = LockExclusive(*file, wait, announced); failed != 0) {
      return platform::Error{"cannot lock " + path, failed};
    }
    // A holder that ends removes the file before releasing it: a lock taken on a file that
    // is no longer under this name guards nothing, so start over. A found file still under
    // its name when the lock is granted was left by a run that never got to remove it.
    if (platform::IsFileNamed(*file, path)) return InstallLock(std::move(path), std::move(*file), /*leftBehind=*/found);
  }
}

InstallLock::~InstallLock() {
  if (!path_.empty()) (void)platform::RemoveFile(path_);
}

}  // namespace units
