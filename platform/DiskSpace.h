// Free space on a file system, as the user who runs the program may use it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Status.h"

namespace platform {

// The bytes this user may still write on the file system that holds `path` (a file or
// folder that exists): statvfs's f_bavail blocks of f_frsize bytes, on Windows
// GetDiskFreeSpaceExW's bytes free to the caller (quotas counted). The error names the
// path.
Result<uint64_t> AvailableBytes(const std::string& path);

}  // namespace platform
