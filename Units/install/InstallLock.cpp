#include "Units/install/InstallLock.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <thread>

#include "platform/FileLock.h"
#include "platform/FileStatus.h"

namespace units {
namespace {

// What a holder writes into its lock file as it lets go; a killed holder's file is empty.
constexpr std::string_view kReleaseMark = "released";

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

// Whether the file's last holder released it (InstallLock's destructor marks it so).
platform::Result<bool> CarriesReleaseMark(const platform::FileHandle& file) {
  const platform::FileStatus status = TRY(platform::StatusOf(file));
  return status.size > 0;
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
    // is no longer under this name guards nothing, so start over.
    if (!platform::IsFileNamed(*file, path)) continue;
    // Still under its name: Windows keeps a removed file's name while another handle
    // holds it open, ours included, so only the release mark tells a holder that ended
    // from one that was killed. The mark goes, so that this holder's file says "held".
    const platform::Result<bool> released = CarriesReleaseMark(*file);
    if (!released) return released.error();
    if (*released) TRY(file->TruncateAt(0));
    return InstallLock(std::move(path), std::move(*file), /*leftBehind=*/found && !*released);
  }
}

InstallLock::~InstallLock() {
  if (path_.empty()) return;
  // Marked, then removed, while still held: a waiter that is granted the lock and still
  // finds the file under its name knows from the mark that this run ended.
  (void)file_.WriteAll(kReleaseMark);
  (void)platform::RemoveFile(path_);
}

}  // namespace units
