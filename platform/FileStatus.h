// What stands under a name, and the few changes to names that the engine makes besides
// atomic replacement: stat(2), lstat(2) and fstat(2) in one shape, permission bits,
// removal of a file or an empty folder. Paths are UTF-8; errors carry errno values
// (ENOENT when nothing is there).
//
// On Windows a reparse point (a symbolic link or a junction) counts as a link, a file's
// permission bits are 0644 (0444 when it is read-only) and a folder's 0755, and setting
// bits changes nothing: Windows files have none.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "platform/FileHandle.h"
#include "platform/Status.h"

namespace platform {

enum class FileKind { kRegular, kFolder, kLink, kOther };

struct FileStatus {
  FileKind kind = FileKind::kOther;
  mode_t mode = 0;    // the permission bits (07777 of st_mode)
  uint64_t size = 0;  // a regular file's size in bytes
};

// The file `path` names, links followed (stat(2)).
Result<FileStatus> StatusOf(const std::string& path);
// The name itself: a link is reported as a link (lstat(2)).
Result<FileStatus> LinkStatusOf(const std::string& path);
// The open file (fstat(2)).
Result<FileStatus> StatusOf(const FileHandle& file);

// chmod(2) with exactly `mode`; nothing on Windows.
Status SetPermissions(const std::string& path, mode_t mode);
// unlink(2): the file (or link) under `path`, never a folder.
Status RemoveFile(const std::string& path);
// mkdir(2) with `mode` (the umask applies; Windows has no bits): EEXIST when anything
// stands there.
Status CreateFolder(const std::string& path, mode_t mode = 0755);
// rmdir(2): fails, as it should, when anything is inside.
Status RemoveEmptyFolder(const std::string& path);

}  // namespace platform
