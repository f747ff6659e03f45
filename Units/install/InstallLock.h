// One run at a time per installation: an exclusive lock (flock) on a lock file in the
// installation folder, held while the object lives. A second run waits for the first.
// The file exists only while a run holds it, so a finished installation holds nothing
// but its own files; its name holds a backslash, which no list entry can produce. A
// holder that lets go writes a release mark into the file before removing it: where a
// removed file keeps its name while others hold it open (Windows), the mark is what
// tells a run that ended from one that was killed.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "platform/AtomicFile.h"
#include "platform/FileHandle.h"
#include "platform/Status.h"

namespace units {

inline constexpr const char* kInstallLockName = ".lock" PLATFORM_OWN_NAME_MARK "update";

// How a caller waits for a lock that another run holds.
struct LockWait {
  // Called once, before waiting, when another run holds the lock.
  std::function<void()> onBusy;
  // Asked every few tens of milliseconds while waiting: true gives up (ECANCELED).
  std::function<bool()> stopRequested;
};

class InstallLock {
 public:
  // Blocks until the lock is held. Fails when the lock file cannot be created, or with
  // ECANCELED when `wait` asks to stop first.
  static platform::Result<InstallLock> Acquire(const std::string& installDir, const LockWait& wait = {});

  // The lock file was there with nobody holding it: a run before this one ended without
  // releasing it (it was killed), so what it was writing may still lie about.
  bool LeftByInterruptedRun() const { return leftBehind_; }

  InstallLock(InstallLock&& other) noexcept
      : path_(std::exchange(other.path_, std::string())),
        file_(std::move(other.file_)),
        leftBehind_(other.leftBehind_) {}
  InstallLock& operator=(InstallLock&&) = delete;
  InstallLock(const InstallLock&) = delete;
  // Removes the lock file while still holding it, then releases it.
  ~InstallLock();

 private:
  InstallLock(std::string path, platform::FileHandle file, bool leftBehind)
      : path_(std::move(path)), file_(std::move(file)), leftBehind_(leftBehind) {}
  std::string path_;           // empty once moved from
  platform::FileHandle file_;  // closing it releases the lock
  bool leftBehind_;
};

}  // namespace units
