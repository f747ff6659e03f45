// Windows error codes (GetLastError) as the errno values that the rest of the program
// tests: an Error carries errno-style numbers on every system, so that a caller checks
// EEXIST, ENOENT or ENOSPC once, whatever system raised it.
#pragma once

#include <string>

#include "platform/Status.h"

namespace platform {

// The errno value that stands for a Windows error code: ERROR_FILE_NOT_FOUND and
// ERROR_PATH_NOT_FOUND are ENOENT, ERROR_FILE_EXISTS and ERROR_ALREADY_EXISTS EEXIST,
// ERROR_ACCESS_DENIED EACCES, the sharing and lock violations (a file in use) EBUSY, a
// full disk ENOSPC, and so on; 0 for ERROR_SUCCESS; EIO for a code with no counterpart.
int ErrnoFromWindowsError(unsigned long code);

// An Error carrying GetLastError()'s errno counterpart and the code itself (read before
// anything else can change it).
Error WindowsError(std::string context);

}  // namespace platform
