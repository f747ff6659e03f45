// The steps of file replacement on Windows: MoveFileExW replaces the target in one step
// and, with MOVEFILE_WRITE_THROUGH, returns only once the rename is on disk, which stands
// in for the flush of the folder that POSIX needs.
#include "platform/AtomicFile.h"

#include <windows.h>

#include <cerrno>

#include "platform/Paths.h"
#include "platform/win32/SystemError.h"
#include "platform/win32/WideText.h"

namespace fs = std::filesystem;

namespace platform {

// Windows files carry no permission bits: a program runs without an executable bit, and
// every file the launcher writes is one its user may write again.
Status TemporaryFile::SetMode(mode_t) { return {}; }

void TemporaryFile::Discard() {
  file_.Close();
  if (path_.empty()) return;
  ::DeleteFileW(path_.c_str());
  path_.clear();
}

Status RenameOver(const fs::path& from, const fs::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return WindowsError("cannot rename " + PathToUtf8(from) + " to " + PathToUtf8(to));
  }
  return {};
}

// Nothing to flush (see above); a folder that is not there is still an error, as on POSIX.
Status SyncFolder(const std::string& folder) {
  const DWORD attributes = ::GetFileAttributesW(Widen(folder).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return WindowsError("cannot open " + folder);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return Error{"cannot open " + folder, ENOTDIR};
  return {};
}

}  // namespace platform
