// Publishing a game folder for the update server: every file compressed with bzip2
// under the output folder (its path plus ".bz2") and the update list files.xml that
// names them with their digests, compressed sizes and time stamps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Status.h"

namespace publish {

struct Options {
  std::filesystem::path gameDir;
  std::filesystem::path outDir;
  std::vector<std::string> criticalGlobs;  // matching files become `critical` entries
  std::vector<std::string> onceGlobs;      // matching files get the `once` attribute
  std::optional<std::filesystem::path> self;  // the launcher executable, listed first
  unsigned jobs = 0;                       // compressing threads; 0 = one per processor
  bool force = false;                      // publish even if the old files.xml cannot be read
  bool noWait = false;                     // refuse instead of waiting while another run publishes
};

// The file in the output folder whose lock keeps a second publish into it waiting.
inline constexpr const char* kPublishLockName = ".publish.lock";

// One entry of files.xml as the server writes it.
struct ListEntry {
  bool critical = false;
  bool once = false;
  std::string path;         // relative, UTF-8, backslash separators
  int64_t size = 0;         // length of the .bz2 file
  // Length of the file itself, written as the optional attribute usize; absent in lists
  // written before it existed.
  std::optional<uint64_t> usize;
  std::string hash;         // MD5 of the uncompressed file, 32 lower-case hex digits
  uint64_t timestamp = 0;   // Unix seconds; written in hexadecimal
};

struct UpdateList {
  std::optional<ListEntry> self;  // its timestamp and flags are not written
  std::vector<ListEntry> entries;
};

struct Summary {
  size_t files = 0;       // entries written to files.xml (the launcher included)
  size_t compressed = 0;  // new or changed files compressed in this run
  size_t kept = 0;        // unchanged files whose .bz2 and time stamp were kept
  size_t removed = 0;     // .bz2 files of entries that are no longer published
};

// The text of files.xml for `list`: entries in the given order, attributes path, size,
// usize (when known), hash, then timestamp and once; "&" in paths written as "&amp;".
std::string FormatUpdateList(const UpdateList& list);

// Reads a files.xml written earlier; an absent file gives an empty list. An error when
// the file cannot be read or is not an update list.
platform::Result<UpdateList> ReadUpdateList(const std::filesystem::path& file);

// True when `glob` (fnmatch syntax, "*" also crossing "/") matches the path relative to
// the game folder, "/"-separated; a glob without "/" may also match the file name alone.
bool MatchesGlob(const std::string& glob, const std::string& relative_path);

// Publishes `options.gameDir` into `options.outDir`, in phases: gather the files, check
// their names, read the previous list, prepare the targets, compress what changed into
// staging files, commit (rename into place, then replace files.xml), clean up what left
// the list. Unchanged files (same digest as in the previous files.xml, their .bz2 still
// in place) keep their .bz2 and time stamp. An existing files.xml that cannot be read is
// refused unless `options.force` is set; so is a symbolic link that leads outside the
// game folder. Progress lines go to `log`. On any error the previous publication stays
// in force: files.xml and every .bz2 it names are as they were.
platform::Result<Summary> Publish(const Options& options, const std::function<void(const std::string&)>& log);

}  // namespace publish
