// The steps of file replacement that are POSIX's own: fchmod(2), unlink(2), rename(2) and
// the fsync(2) of a folder.
#include "platform/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {

Status TemporaryFile::SetMode(mode_t mode) {
  if (::fchmod(file_.get(), mode) != 0) return ErrnoError("cannot set the mode of " + path_.string());
  return {};
}

// The cleared path marks the file as gone, so a second call stops early and cannot unlink a newer
// file that has taken the name.
void TemporaryFile::Discard() {
  file_.Close();
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  path_.clear();
}

// Replaces an existing target in one step, but fails when the two paths lie on different file
// systems.
Status RenameOver(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return ErrnoError("cannot rename " + from.string() + " to " + to.string());
  return {};
}

// A rename survives a crash for certain only once the folder holding the entry is flushed too.
Status SyncFolder(const std::string& folder) {
  FileHandle handle = TRY(FileHandle::Open(folder, O_RDONLY | O_DIRECTORY));
  if (Status synced = handle.Sync(); !synced) return Error{"cannot flush folder " + folder, synced.error().errnum};
  return {};
}

// Flushes the whole file system that holds the folder, not just the folder's entries.
Status SyncFileSystemOf(const std::string& folder) {
  FileHandle handle = TRY(FileHandle::Open(folder, O_RDONLY | O_DIRECTORY));
  if (::syncfs(handle.get()) != 0) return ErrnoError("cannot flush " + folder);
  return handle.CloseChecked();
}

}  // namespace platform
