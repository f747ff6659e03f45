// The local state cache data.dat: 8 bytes, the stored timestamp, lowest byte first.
#pragma once

#include <string>

#include "Units/file_utils.h"

namespace units {

// The cache's path: the launcher's folder, then the folder part of game_path (up to and
// including its last backslash or colon, with backslashes turned into '/'), then
// "data.dat".
std::string StateCachePath(const std::string& launcher_folder, const std::string& game_path);

// Reads up to 8 bytes over a zero timestamp: no file leaves 0.0, a shorter file fills
// only the low bytes, bytes past the eighth are ignored. Throws platform::Exception when
// the file exists but cannot be opened or read.
Timestamp ReadStoredTimestamp(const std::string& path);

// Writes the 8 bytes to a temporary file beside path and renames it into place, so a
// crash never leaves a torn value. Throws platform::Exception when that fails.
void WriteStoredTimestamp(const std::string& path, Timestamp value);

}  // namespace units
