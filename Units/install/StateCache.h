// The local state cache data.dat: 8 bytes, the stored timestamp, lowest byte first.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Units/list/UpdateList.h"
#include "Units/list/File.h"
#include "platform/Status.h"

namespace units {

inline constexpr const char* kStateCacheName = "data.dat";

// The cache's path: the launcher's folder, then the folder part of game_path (up to and
// including its last backslash or colon, with backslashes turned into '/'), then
// "data.dat".
std::string StateCachePath(const std::string& launcher_folder, const std::string& game_path);

// The name under which the launcher keeps a file of its own (the state cache, and any
// record kept beside it) in a folder that also holds game files: `name` itself, or, when
// the list takes that name there (takenByList), a name holding the own-name mark (a
// backslash, which no list path can produce on disk; '~' on Windows, whose names cannot
// hold one: see platform/AtomicFile.h), so the launcher never writes over a game file
// nor reads one as its own.
std::string OwnFileName(std::string_view name, bool takenByList);

// Whether the list takes `listPath` (relative to the installation folder, backslashes or
// slashes): a file entry or the launcher's entry names it, or names a path below it (it
// must then be a folder), in any letter case. Empty and "." components do not count.
bool ListTakesPath(const FileSet& files, const File& selfEntry, std::string_view listPath);

// Where a run that has read the list keeps the cache: StateCachePath with its file name
// through OwnFileName. `moved` tells whether the list took the usual name.
struct StateCacheLocation {
  std::string folder;  // the launcher's folder and the game path's folder, as given
  bool moved = false;
  // Resolved on each call, as folders of either letter case may appear during the run.
  std::string Folder() const;
  std::string Path() const;
};
StateCacheLocation StateCachePathFor(const std::string& launcher_folder, const std::string& game_path,
                                     const FileSet& files, const File& selfEntry);

// Reads up to 8 bytes over a zero timestamp: no file leaves 0.0, a shorter file fills
// only the low bytes, bytes past the eighth are ignored. Only a regular file is read: a
// FIFO, socket or device in its place reads as no file (it would block or never end).
// A folder there reads as no file too: it may be a folder of the game. Fails with
// "Cannot open file \"PATH\". REASON" (or "Cannot read file") when the file exists but
// cannot be opened or read.
platform::Result<Timestamp> ReadStoredTimestamp(const std::string& path);

// A stored value means something only when it is a finite, non-negative time no later
// than the newest one the list names; anything else (bytes of another file, +infinity,
// NaN, a value from the future) reads as 0.0, which turns the quick check off.
Timestamp PlausibleStoredTimestamp(Timestamp stored, std::optional<Timestamp> newestListed);

// Writes the 8 bytes to a temporary file beside path (under the staged-file prefix, so
// the run after a killed one removes it), flushes it and renames it into place, so a
// crash never leaves a torn value. Fails with "Cannot create file \"PATH\". REASON".
platform::Status WriteStoredTimestamp(const std::string& path, Timestamp value);

}  // namespace units
