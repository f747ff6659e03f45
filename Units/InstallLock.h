// One run at a time per installation: an exclusive lock (flock) on a lock file in the
// installation folder, held while the object lives. A second run waits for the first.
#pragma once

#include <string>

#include "platform/FileHandle.h"
#include "platform/Status.h"

namespace units {

inline constexpr const char* kInstallLockName = ".update.lock";

class InstallLock {
 public:
  // Blocks until the lock is held. Fails when the lock file cannot be opened.
  static platform::Result<InstallLock> Acquire(const std::string& installDir);

 private:
  explicit InstallLock(platform::FileHandle file) : file_(std::move(file)) {}
  platform::FileHandle file_;  // closing it releases the lock
};

}  // namespace units
