// Exclusive locks on open files, for a lock file that runs of a program take in turn:
// flock(2) on POSIX, LockFileEx over the whole file on Windows. A lock belongs to the
// handle it was taken through and goes with it (closing the handle releases it); two
// handles of one file exclude each other, even in one process. On Windows the lock is
// mandatory: while it is held no other handle reads or writes the file's bytes, so lock
// a file kept for locking alone; and a handle that holds the lock must not ask for it
// again (POSIX takes that as no change, Windows waits for ever).
#pragma once

#include <string>

#include "platform/FileHandle.h"
#include "platform/Status.h"

namespace platform {

// Takes the lock when no other handle holds it: true; false when one does; an error
// (with its errno) otherwise.
Result<bool> TryLockExclusive(const FileHandle& file);

// Takes the lock, waiting in the kernel for as long as another handle holds it.
Status LockExclusive(const FileHandle& file);

// Whether the open file is the one that `path` names now, not one that was removed or
// replaced under that name since it was opened: the same device and inode, on Windows
// the same volume and file index, and not removed while still open. False when either
// cannot be looked at.
bool IsFileNamed(const FileHandle& file, const std::string& path);

}  // namespace platform
